-- Message texts by number, looked up in the local table.

function ReqStringTable(id)
  if STRING_TABLE ~= nil then
    return STRING_TABLE[id]
  end
  return nil
end
