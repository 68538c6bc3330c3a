MainFrameInfo = { w = 800, h = 600, SkinName = "skin\\main.bmp" }
for i = 1, 3 do C_EnableButton(i, 1) end
