-- The launcher's shared script: window layout, buttons, texts and the
-- game-start rules. The launcher calls the functions defined here.

GAME_PROGRAM = "Game.exe"
g_game_args = "-lang:en"

MainFrameInfo = { w = 800, h = 600, SkinName = "skin\\main.bmp" }
ProgressBarInfo = {
  x = 40, y = 540, w = 720, h = 44,
  r = 255, g = 240, b = 200,
  fontsize = 90, gagepoint = 20,
  SkinName = "skin\\bar.bmp", fontType = "Verdana",
}
HtmlViewInfo = {
  x = 40, y = 70, w = 720, h = 390,
  NoticeUrl = "http://127.0.0.1:8080/news/index.html",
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
  C_CreateButton(BUTTON_MINIMIZE, 736, 14, 24, 24, 0, "Minimize", "skin\\min.bmp", 1)
  C_CreateButton(BUTTON_QUIT, 764, 14, 24, 24, 0, "Close", "skin\\close.bmp", 1)
  C_CreateButton(BUTTON_HELP, 40, 480, 140, 48, 1, "Help", "skin\\bar2.bmp", 1)
end

function CreateTextInfos()
  -- x, y, text, face, size in points, r, g, b
  C_AddTextList(30, 18, "Tessaril", "Verdana", 14, 255, 236, 170)
  C_AddTextList(200, 496, "Version 1.0", "Verdana", 8.5, 200, 200, 220)
end

function StartGame()
  C_ExecuteButton(GAME_PROGRAM, g_game_args)
end

function EnableGameStartButtons(enable)
  C_EnableButton(BUTTON_START, enable)
  -- Nobody can press Start on a launcher without a window. For its console
  -- run the demo sets TESSARIL_DEMO_PRESS_START=1 and the script starts the
  -- game here; the console launcher then ends by itself once the run has
  -- shown its last status line.
  if enable == 1 and os.getenv("TESSARIL_DEMO_PRESS_START") == "1" then
    StartGame()
  end
end

function ExecuteGame()
  if C_IsPatchComplete() == 1 then
    StartGame()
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
