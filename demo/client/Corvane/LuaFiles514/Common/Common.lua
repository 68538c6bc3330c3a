-- The launcher's shared script: window layout, buttons, texts and the
-- game-start rules. The launcher calls the functions defined here.

GAME_PROGRAM = "Game.exe"
g_game_args = ""

MainFrameInfo = { w = 800, h = 600, SkinName = "skin\\main.bmp" }
ProgressBarInfo = {
  x = 40, y = 540, w = 720, h = 24,
  r = 255, g = 240, b = 200,
  fontsize = 90, gagepoint = 18,
  SkinName = "skin\\bar.bmp", fontType = "Verdana",
}
HtmlViewInfo = {
  x = 40, y = 60, w = 720, h = 400,
  NoticeUrl = "http://127.0.0.1/notice.html",
  NoticeCloseUrl = "about:blank",
}

BUTTON_START = -1
BUTTON_SETUP = 1
BUTTON_MINIMIZE = 2
BUTTON_QUIT = 3
BUTTON_HELP = 4

function SetServerType(server_type)
  g_chosen_server = server_type
end

function SetGameExecuteArg(arg)
  g_game_args = arg
end

function AddGameExecuteArgForWeb(args)
  g_game_args = g_game_args .. " " .. args
end

function CreateButtons()
  -- id, x, y, w, h, tip style, tip text, bitmap, enabled
  C_CreateButton(BUTTON_START, 600, 480, 160, 48, 1, "Start the game", "skin\\start.bmp", 0)
  C_CreateButton(BUTTON_SETUP, 440, 480, 140, 48, 1, "Settings", "skin\\setup.bmp", 1)
  C_CreateButton(BUTTON_MINIMIZE, 740, 8, 24, 24, 0, "", "skin\\min.bmp", 1)
  C_CreateButton(BUTTON_QUIT, 768, 8, 24, 24, 0, "", "skin\\close.bmp", 1)
  C_CreateButton(BUTTON_HELP, 40, 480, 140, 48, 1, "Help", "skin\\bar2.bmp", 1)
end

function CreateTextInfos()
  -- x, y, text, face, size in points, r, g, b
  C_AddTextList(40, 20, "Tessaril", "Verdana", 12, 255, 255, 255)
  C_AddTextList(40, 470, "Version 1.0", "Verdana", 8.5, 200, 200, 200)
end

function EnableGameStartButtons(enable)
  C_EnableButton(BUTTON_START, enable)
end

function ExecuteGame()
  if C_IsPatchComplete() == 1 then
    C_ExecuteButton(GAME_PROGRAM, g_game_args)
    C_EndDialog()
  else
    C_MessageBox("The client is not up to date yet.", "Tessaril")
  end
end

function ExecuteButton(id)
  if id == BUTTON_SETUP then
    C_ExecuteButton("setup.exe", "")
  elseif id == BUTTON_MINIMIZE then
    C_Minimize()
  elseif id == BUTTON_QUIT then
    C_EndDialog()
  elseif id == BUTTON_HELP then
    if C_IsRunPatch() == 1 then
      C_MessageBox("The client is being updated.", "Help")
    else
      C_MessageBox("Press Start to play.", "Help")
    end
  else
    TraceValue("unknown button " .. id)
  end
end
