g = 1
function f(a, ...) local t = {a, "s", 2.5, true} return function() return #t end end
