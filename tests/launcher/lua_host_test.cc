// The Lua host: loading scripts, calling functions, reading globals, the C
// functions of the scripts, and sharing the state between threads.
#include "launcher/script/lua_host.h"

#include <lauxlib.h>
#include <lua.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <future>
#include <thread>

#include "launcher_test_util.h"
#include "patch/patch_engine.h"
#include "platform/lua_chunk.h"

namespace tessaril::launcher {
namespace {

using platform::ChunkStatus;
using platform::ConvertChunk;
using platform::PrepareChunk;

using testing::ShownBox;

// Gives each test a CLuaHost opened inside the temporary client folder, so scripts written with
// Put load by their relative names and error boxes land in boxes_.
class LuaHostTest : public testing::ClientFolderTest {
 protected:
  void SetUp() override {
    ClientFolderTest::SetUp();
    ASSERT_TRUE(host_.Open());
  }
  // Runs Lua source directly in the host's state.
  void Run(const std::string& source) {
    // LoadScript takes the name without extension, so "run" finds run.lua; on failure the last
    // recorded box is printed, because script errors surface only as message boxes.
    Put("run.lua", source);
    ASSERT_TRUE(host_.LoadScript("run")) << (boxes_.Shown().empty() ? "" : boxes_.Shown().back().text);
  }
  int Top() {
    // The lock is taken because the state can be shared with a worker thread; a stack height of 0
    // at the end of a test shows that no call left values behind.
    LuaLock lock(host_);
    return lua_gettop(host_.State());
  }

  CLuaHost host_;
};

TEST_F(LuaHostTest, LoadScriptRunsSourceAndReportsErrors) {
  Put("Corvane/LuaFiles514/Common/Common.lua", "g_loaded = 'common'");
  // kCommonScript resolves to the Common.lua written just above.
  EXPECT_TRUE(host_.LoadScript(kCommonScript));
  EXPECT_EQ(host_.GetGlobalString("g_loaded"), "common");

  EXPECT_FALSE(host_.LoadScript("Corvane\\LuaFiles514\\Missing"));
  EXPECT_TRUE(boxes_.Shown().empty()) << "a missing script fails silently";

  // Both failures show a box captioned with the script name; the text is Lua's own message for a
  // chunk named "buf", with line numbers counted from the script's first line.
  Put("syntax.lua", "x = = 1");
  EXPECT_FALSE(host_.LoadScript("syntax"));
  Put("runtime.lua", "local t = nil\nt.x = 1");
  EXPECT_FALSE(host_.LoadScript("runtime"));
  EXPECT_EQ(boxes_.Shown(),
            (std::vector<ShownBox>{{"[string \"buf\"]:1: unexpected symbol near '='\n", "syntax"},
                                   {"[string \"buf\"]:2: attempt to index local 't' (a nil value)\n", "runtime"}}));
  EXPECT_EQ(Top(), 0);
}

TEST_F(LuaHostTest, PrecompiledChunksComeFirstInEitherLayout) {
  const std::string lub = testing::CompileLua("g_from = 'lub'\nfunction f(a) return a * 2 end");
  struct Case {
    const char* what;
    std::string lub;
  } cases[] = {
      {"32-bit layout, as shipped", testing::To32Bit(lub)},
      {"native layout", lub},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(host_.Open());
    Put("Corvane/LuaFiles514/Local/Local.lub", c.lub);
    // The source file sets a different value, so reading "lub" back proves the compiled file was
    // chosen over the .lua beside it.
    Put("Corvane/LuaFiles514/Local/Local.lua", "g_from = 'lua'");
    ASSERT_TRUE(host_.LoadScript(kLocalScript));
    EXPECT_EQ(host_.GetGlobalString("g_from"), "lub");
    int doubled = 0;
    // Letters before '>' are arguments and letters after it are results, so "d>d" passes 21 and
    // writes the returned 42 into doubled.
    EXPECT_TRUE(host_.CallFunction("f", "d>d", 21, &doubled));
    EXPECT_EQ(doubled, 42);
  }
}

TEST_F(LuaHostTest, ScriptNamesResolveWithoutRegardToCase) {
  // Every folder and the file name differ in case from kCommonScript, yet the script still loads.
  Put("corvane/luafiles514/common/COMMON.LUA", "g_x = 1");
  EXPECT_TRUE(host_.LoadScript(kCommonScript));
  EXPECT_EQ(host_.GetGlobalInt("g_x"), 1);
}

TEST_F(LuaHostTest, DamagedChunksGiveLuasErrorNotACrash) {
  const std::string good = testing::To32Bit(testing::CompileLua(
      "local t = {1, 'two', 3.5, true, nil}\nfunction outer() return function() return #t end end"));
  // Cuts at lengths 1 through 40, then at every 7th length (47, 54, ...); every cut must fail to
  // load.
  for (size_t n = 1; n < good.size(); n += (n < 40 ? 1 : 7)) {
    Put("cut.lub", good.substr(0, n));
    EXPECT_FALSE(host_.LoadScript("cut")) << n;
  }
  std::string bad_constant = good;
  // The type byte of the first constant lies after header, source, ints,
  // bytes and code; flip every byte instead of finding it.
  for (size_t i = 12; i < good.size(); ++i) {
    std::string flipped = good;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
    Put("flip.lub", flipped);
    host_.LoadScript("flip");  // may load or fail; must not crash
  }
  // Boxes keep their order, so the first one comes from a truncated load before any flip and
  // carries Lua's "precompiled chunk" message.
  const auto shown = boxes_.Shown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front().caption, "cut");
  EXPECT_NE(shown.front().text.find("precompiled chunk"), std::string::npos) << shown.front().text;
  EXPECT_EQ(Top(), 0);
}

TEST_F(LuaHostTest, RequireFindsModulesOfBothForms) {
  // The file is written as Helper.lub while the script asks for 'helper', so require ignores case
  // and accepts the 32-bit compiled layout; 'other' is found as plain source.
  Put("Helper.lub", testing::To32Bit(testing::CompileLua("return { answer = 42 }")));
  Put("other.lua", "return { name = 'other' }");
  Run("local h = require('helper')\nlocal o = require('other')\ng_answer = h.answer\ng_name = o.name");
  EXPECT_EQ(host_.GetGlobalInt("g_answer"), 42);
  EXPECT_EQ(host_.GetGlobalString("g_name"), "other");
  Put("req.lua", "require('nothing_here')");
  EXPECT_FALSE(host_.LoadScript("req"));
  EXPECT_NE(boxes_.Shown().back().text.find("module 'nothing_here' not found"), std::string::npos);
}

TEST_F(LuaHostTest, CallFunctionFormats) {
  Run(R"(
    function add(a, b) return a + b end
    function echo(s) return s end
    function many() return 7.9, 'text', 2.5, {} end
    function calls() g_calls = (g_calls or 0) + 1 end
    function fails() error('boom') end
    function num_text() return '12' end
  )");
  int sum = 0;
  EXPECT_TRUE(host_.CallFunction("add", "dd>d", 40, 2, &sum));
  EXPECT_EQ(sum, 42);
  std::optional<std::string> text;
  EXPECT_TRUE(host_.CallFunction("echo", "s>s", "hello", &text));
  EXPECT_EQ(text, "hello");

  int i = -5;
  std::optional<std::string> s;
  double l = -1;
  std::optional<std::string> t = "stale";
  // ">dsls" reads four results: 'd' truncates 7.9 to the int 7, 's' fills an optional string, 'l'
  // fills a double, and an 's' whose value is a table resets t to nullopt, replacing "stale".
  EXPECT_TRUE(host_.CallFunction("many", ">dsls", &i, &s, &l, &t));
  EXPECT_EQ(i, 7) << "truncated toward zero";
  EXPECT_EQ(s, "text");
  EXPECT_EQ(l, 2.5);
  EXPECT_EQ(t, std::nullopt) << "a table is no text";
  // The string '12' converts to the int 12, while "not a number" converts to 0 without showing a
  // box.
  EXPECT_TRUE(host_.CallFunction("num_text", ">d", &i));
  EXPECT_EQ(i, 12) << "a numeric string counts as a number";
  EXPECT_TRUE(host_.CallFunction("echo", "s>d", "not a number", &i));
  EXPECT_EQ(i, 0);
  EXPECT_TRUE(boxes_.Shown().empty());

  EXPECT_TRUE(host_.CallFunction("calls", ""));
  EXPECT_EQ(host_.GetGlobalInt("g_calls"), 1);

  // Each of the four calls from here on shows a box captioned with the function name, in call
  // order.
  EXPECT_FALSE(host_.CallFunction("fails", ""));
  EXPECT_FALSE(host_.CallFunction("no_such_function", "d", 1));
  // 'x' is not a known argument letter, so the call fails before running and g_calls stays at 1.
  EXPECT_FALSE(host_.CallFunction("calls", "dx", 1, 2));
  EXPECT_EQ(host_.GetGlobalInt("g_calls"), 1) << "a call with an unknown argument type is skipped";
  // An unknown result letter still lets the call return true, but it reports "invalid option (q)".
  EXPECT_TRUE(host_.CallFunction("add", "dd>q", 1, 2));
  EXPECT_EQ(boxes_.Shown(),
            (std::vector<ShownBox>{{"[string \"buf\"]:6: boom\n", "fails"},
                                   {"attempt to call a nil value\n", "no_such_function"},
                                   {"invalid option (x)", "calls"},
                                   {"invalid option (q)", "add"}}));
  EXPECT_EQ(Top(), 0) << "every path leaves the stack as it found it";
}

TEST_F(LuaHostTest, GlobalAndTableReadsFollowTheTypeRules) {
  Run(R"(
    g_int = 12.9
    g_neg = -12.9
    g_numtext = '34'
    g_text = 'abc'
    g_bool = true
    g_big = 1e20
    Info = { w = 800, h = '600', name = 'skin.bmp', flag = false, [1] = 5 }
  )");
  // Int reads truncate toward zero and convert numeric text, give -1 for other types and missing
  // names, and give INT_MIN for 1e20, which is out of int range; text reads format numbers as Lua
  // does, so 1e20 reads "1e+20", and booleans and missing names read "".
  struct Case {
    const char* name;
    int as_int;
    const char* as_text;
  } cases[] = {
      {"g_int", 12, "12.9"},  {"g_neg", -12, "-12.9"}, {"g_numtext", 34, "34"}, {"g_text", -1, "abc"},
      {"g_bool", -1, ""},     {"g_missing", -1, ""},   {"g_big", INT_MIN, "1e+20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_.GetGlobalInt(c.name), c.as_int) << c.name;
    EXPECT_EQ(host_.GetGlobalString(c.name), c.as_text) << c.name;
  }
  EXPECT_TRUE(host_.IsTable("Info"));
  EXPECT_FALSE(host_.IsTable("g_text"));
  // Table fields follow the same rules: "600" reads as 600, while a non-numeric field, a missing
  // field or a name that is not a table gives -1, and a false field reads as "".
  EXPECT_EQ(host_.GetTableInt("Info", "w"), 800);
  EXPECT_EQ(host_.GetTableInt("Info", "h"), 600);
  EXPECT_EQ(host_.GetTableInt("Info", "name"), -1);
  EXPECT_EQ(host_.GetTableInt("Info", "missing"), -1);
  EXPECT_EQ(host_.GetTableInt("NoTable", "w"), -1);
  EXPECT_EQ(host_.GetTableInt("g_text", "w"), -1);
  EXPECT_EQ(host_.GetTableString("Info", "name"), "skin.bmp");
  EXPECT_EQ(host_.GetTableString("Info", "w"), "800");
  EXPECT_EQ(host_.GetTableString("Info", "flag"), "");
  EXPECT_EQ(host_.GetTableString("NoTable", "name"), "");
  EXPECT_EQ(Top(), 0);

  // A host that was never opened returns 0 rather than -1 for int reads, "" for text, and false
  // for loading and calling.
  CLuaHost closed;
  EXPECT_EQ(closed.GetGlobalInt("g_int"), 0);
  EXPECT_EQ(closed.GetTableInt("Info", "w"), 0);
  EXPECT_EQ(closed.GetGlobalString("g_text"), "");
  EXPECT_FALSE(closed.LoadScript("anything"));
  EXPECT_FALSE(closed.CallFunction("f", ""));
}

TEST(TruncateToInt, TowardZeroAndOutOfRange) {
  EXPECT_EQ(TruncateToInt(2.9), 2);
  EXPECT_EQ(TruncateToInt(-2.9), -2);
  // 2147483647.5 truncates to INT_MAX and -2147483648.9 truncates to INT_MIN, both in range;
  // 2147483648.0 is just past INT_MAX yet gives INT_MIN, as NaN does.
  EXPECT_EQ(TruncateToInt(2147483647.5), INT_MAX);
  EXPECT_EQ(TruncateToInt(-2147483648.9), INT_MIN);
  EXPECT_EQ(TruncateToInt(2147483648.0), INT_MIN);
  EXPECT_EQ(TruncateToInt(std::nan("")), INT_MIN);
}

TEST_F(LuaHostTest, ShowScriptMessageCutsAt499Characters) {
  // The formatted text is 600 x's followed by "-7", 602 characters in all, and it is cut to its
  // first 499, so the "-7" never shows.
  host_.ShowScriptMessage("Caption", "%s-%d", std::string(600, 'x').c_str(), 7);
  ASSERT_EQ(boxes_.Shown().size(), 1u);
  EXPECT_EQ(boxes_.Shown()[0].text, std::string(499, 'x'));
  EXPECT_EQ(boxes_.Shown()[0].caption, "Caption");
}

class ScriptFunctionsTest : public LuaHostTest {
 protected:
  void SetUp() override {
    LuaHostTest::SetUp();
    // No UI thread is given, and the tests read window_ right after Run, so the calls reach the
    // window before the script returns.
    host_.SetWindow(&window_, nullptr);
  }
  testing::RecordingWindow window_;
};

TEST_F(ScriptFunctionsTest, WindowFunctionsPassTheirArguments) {
  Run(R"(
    C_CreateButton(-1, 10, 20, 30, 40, 2, 'Start the game', 'skin\\start.bmp', 1)
    C_CreateButton(5.7, 1, 2, 3, 4, 0, '', 'bar2.bmp', 0)
    C_EnableButton(-1, 0)
    C_EnableButton(5, 2)
    C_AddTextList(100, 200, 'Welcome', 'Verdana', 8.5, 255, 128, 0)
    C_Minimize()
    C_EndDialog()
  )");
  // The id 5.7 arrives as 5, EnableButton(5, 2) records 1 because any nonzero flag enables, the
  // point size 8.5 is stored as 80 (8 times 10), and C_EndDialog with no argument ends with 0.
  ASSERT_EQ(window_.buttons.size(), 2u);
  const ButtonInfo& b = window_.buttons[0];
  EXPECT_EQ(std::tie(b.id, b.x, b.y, b.w, b.h, b.tip_style, b.enabled), std::make_tuple(-1, 10, 20, 30, 40, 2, 1));
  EXPECT_EQ(b.tip_text, "Start the game");
  EXPECT_EQ(b.bitmap, "skin\\start.bmp");
  EXPECT_EQ(window_.buttons[1].id, 5);
  ASSERT_EQ(window_.texts.size(), 1u);
  const TextInfo& t = window_.texts[0];
  EXPECT_EQ(std::tie(t.x, t.y, t.r, t.g, t.b, t.point_size), std::make_tuple(100, 200, 255, 128, 0, 80));
  EXPECT_EQ(t.face, "Verdana");
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"CreateButton -1", "CreateButton 5", "EnableButton -1 0",
                                                      "EnableButton 5 1", "AddText Welcome", "Minimize",
                                                      "EndDialog 0"}));
}

TEST_F(ScriptFunctionsTest, MissingArgumentsRaiseLuasArgumentError) {
  // Only eight of the nine arguments are given, so Lua raises its argument error for #9 and no
  // button is made.
  Put("bad.lua", "C_CreateButton(1, 2, 3, 4, 5, 6, 'tip', 'bmp')");
  EXPECT_FALSE(host_.LoadScript("bad"));
  EXPECT_TRUE(window_.buttons.empty());
  ASSERT_EQ(boxes_.Shown().size(), 1u);
  EXPECT_EQ(boxes_.Shown()[0].text,
            "[string \"buf\"]:1: bad argument #9 to 'C_CreateButton' (number expected, got no value)\n");
  Put("bad2.lua", "C_MessageBox({})");
  EXPECT_FALSE(host_.LoadScript("bad2"));
}

TEST_F(ScriptFunctionsTest, EngineFlagsBoxesAndTheDeleteList) {
  auto& engine = patch::TheEngine();
  // The engine is one shared object, so its list and flags are set before the script and reset at
  // the end, keeping other tests unaffected.
  engine.ClearDeleteList();
  engine.completed = false;
  engine.running = true;
  Run(R"(
    g_complete = C_IsPatchComplete()
    g_running = C_IsRunPatch()
    C_AddDeleteFileList('data\\old.bmp')
    C_AddDeleteFileList('data\\older.bmp')
    TraceValue('traced')
    C_MessageBox('text', 'caption')
  )");
  EXPECT_EQ(host_.GetGlobalString("g_complete"), "0") << "a number, not a boolean";
  EXPECT_EQ(host_.GetGlobalString("g_running"), "1");
  // The delete list keeps the order of the calls with backslashes intact, and TraceValue shows its
  // text in a box captioned "Lua error".
  EXPECT_EQ(engine.DeleteList(), (std::vector<std::string>{"data\\old.bmp", "data\\older.bmp"}));
  EXPECT_EQ(boxes_.Shown(), (std::vector<ShownBox>{{"traced", "Lua error"}, {"text", "caption"}}));
  engine.running = false;
  engine.ClearDeleteList();
}

TEST_F(ScriptFunctionsTest, WithoutWindowTheWindowFunctionsDoNothing) {
  // With the window detached, the C_ functions stay callable: the script still loads, and nothing
  // is recorded.
  host_.SetWindow(nullptr, nullptr);
  Run("C_CreateButton(1, 2, 3, 4, 5, 6, 'tip', 'bmp', 1)\nC_EndDialog()");
  EXPECT_TRUE(window_.calls.empty());
}

// A script running on the worker calls into the window while the UI thread
// wants the state for its own script calls: neither may wait for the other.
TEST_F(ScriptFunctionsTest, WorkerScriptCallingTheWindowCannotDeadlock) {
  platform::TaskLoopUiThread ui;  // this thread is the UI thread
  host_.SetWindow(&window_, &ui);
  Run(R"(
    function OnClick(id) C_EnableButton(id, 1); g_clicks = (g_clicks or 0) + 1 end
  )");
  Put("worker.lua", R"(
    for i = 1, 200 do C_EnableButton(i, 0) end
    g_worker_done = 1
  )");
  constexpr int kClicks = 200;
  std::promise<bool> worker_done;
  std::thread worker([&] {
    worker_done.set_value(host_.LoadScript("worker"));
    // Quit is posted only after the worker's script has finished, so ui.Run below returns only
    // once the worker is done.
    ui.Post([&] { ui.Quit(0); });
  });
  // The UI thread keeps calling scripts while the worker runs.
  for (int i = 0; i < kClicks; ++i) ui.Post([&, i] { host_.CallFunction("OnClick", "d", 1000 + i); });
  std::thread watchdog([&] {
    // A deadlock would hang both joins forever; the watchdog reports it instead and aborts after
    // 30 seconds.
    if (worker_done.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "deadlock";
      std::abort();
    }
  });
  ui.Run();
  worker.join();
  watchdog.join();
  // Runs tasks still queued after Quit, so every call is counted before the checks below.
  ui.RunPending();
  EXPECT_EQ(host_.GetGlobalInt("g_worker_done"), 1);
  EXPECT_EQ(host_.GetGlobalInt("g_clicks"), kClicks);
  // Expects 200 disable calls from the worker plus one enable call per click.
  EXPECT_EQ(window_.calls.size(), 200u + kClicks);
  EXPECT_TRUE(boxes_.Shown().empty());
  EXPECT_EQ(Top(), 0);
}

// ---- Chunk conversion ----

TEST(ConvertChunk, RoundTripsByteForByte) {
  const std::string sources[] = {
      "return 1",
      "local s = 'a string with \\0 inside'\nreturn s",
      R"(
        local t = {1, 'two', 3.5, true, false, nil}
        function outer(a, ...)
          local up = a
          return function(b) return function() return up + b + #t end end
        end
        g = outer(1)(2)()
      )",
      std::string("x = '") + std::string(70000, 'y') + "'",  // a long string constant
  };
  for (const auto& src : sources) {
    const std::string native = testing::CompileLua(src);
    std::string small, back;
    // Converting to size width 4 writes 4 at header byte 8 and shrinks the chunk; converting back
    // with 8 must give exactly the compiler's bytes.
    ASSERT_EQ(ConvertChunk(native, 4, &small), ChunkStatus::kConverted);
    EXPECT_EQ(static_cast<uint8_t>(small[8]), 4u);
    EXPECT_LT(small.size(), native.size());
    ASSERT_EQ(ConvertChunk(small, 8, &back), ChunkStatus::kConverted);
    EXPECT_EQ(back, native) << "a converted chunk is what the native compiler writes";
    std::string storage;
    // PrepareChunk yields the native form of either layout, using storage to hold the converted
    // copy.
    EXPECT_EQ(PrepareChunk(small, &storage), native);
    EXPECT_EQ(PrepareChunk(native, &storage), native) << "native chunks pass unchanged";
  }
}

// Lua allocates for the counts and lengths of a chunk before reading them;
// what reaches it must never ask for more than the chunk could hold.
TEST(ConvertChunk, DamagedChunksNeverMakeLuaAllocateWildly) {
  static size_t biggest;
  // The lambda captures nothing so that it converts to Lua's allocator function pointer, which is
  // why biggest is static; it records the largest request and refuses any above 256 MiB, so a wild
  // size fails instead of exhausting memory.
  auto alloc = [](void*, void* p, size_t, size_t n) -> void* {
    biggest = std::max(biggest, n);
    if (n == 0) {
      std::free(p);
      return nullptr;
    }
    return n > (size_t{1} << 28) ? nullptr : std::realloc(p, n);
  };
  const std::string native = testing::CompileLua("local t = {1, 'two', 3.5, true}\nfunction f() return #t end");
  for (const std::string& good : {native, testing::To32Bit(native)}) {
    for (size_t i = 12; i < good.size(); ++i) {
      // Each byte past the 12-byte header is flipped with three masks, in both the native and the
      // 32-bit layout, and every load must stay under 64 KiB whether or not it succeeds.
      for (uint8_t mask : {0x01, 0x5A, 0xFF}) {
        std::string damaged = good;
        damaged[i] = static_cast<char>(damaged[i] ^ mask);
        std::string storage;
        const std::string_view chunk = PrepareChunk(damaged, &storage);
        biggest = 0;
        lua_State* L = lua_newstate(alloc, nullptr);
        luaL_loadbuffer(L, chunk.data(), chunk.size(), "buf");
        lua_close(L);
        EXPECT_LT(biggest, 64u * 1024) << "byte " << i << " mask " << int(mask);
      }
    }
  }
}

TEST(ConvertChunk, RecognisesWhatItCannotConvert) {
  std::string out;
  // Text without the chunk signature is not a chunk, while the bare signature on its own comes
  // back kAsIs.
  EXPECT_EQ(ConvertChunk("print('source')", 8, &out), ChunkStatus::kNotAChunk);
  EXPECT_EQ(ConvertChunk("\x1bLua", 8, &out), ChunkStatus::kAsIs);
  std::string native = testing::CompileLua("return 1");
  std::string other_version = native;
  // A different version byte at offset 4, or a zero at offset 6 marking big-endian data, also
  // leaves the chunk as is, while a native chunk cut anywhere past its 12-byte header counts as
  // damaged.
  other_version[4] = 0x52;
  EXPECT_EQ(ConvertChunk(other_version, 4, &out), ChunkStatus::kAsIs);
  std::string big_endian = native;
  big_endian[6] = 0;
  EXPECT_EQ(ConvertChunk(big_endian, 4, &out), ChunkStatus::kAsIs);
  for (size_t n = 12; n < native.size(); ++n) {
    EXPECT_EQ(ConvertChunk(native.substr(0, n), 4, &out), ChunkStatus::kDamaged) << n;
  }
}

TEST(ConvertChunk, DeepNestingIsRefusedNotRecursedInto) {
  // A chunk whose functions nest far deeper than any compiler writes: each
  // level is an empty function header claiming one nested function.
  std::string chunk = testing::CompileLua("return 1").substr(0, 12);
  // Byte 8 set to 4 marks the header as the 32-bit layout; each level is 28 bytes, so 100000
  // levels come to about 2.8 MB, which the converter must reject with kDamaged instead of
  // recursing into.
  chunk[8] = 4;
  std::string level;
  level += std::string("\0\0\0\0", 4);            // source: none
  level += std::string(8, '\0');                  // line numbers
  level += std::string("\0\0\0\2", 4);            // nups, params, vararg, stack
  level += std::string("\0\0\0\0", 4);            // no code
  level += std::string("\0\0\0\0", 4);            // no constants
  level += std::string("\1\0\0\0", 4);            // one nested function
  for (int i = 0; i < 100000; ++i) chunk += level;
  std::string out;
  EXPECT_EQ(ConvertChunk(chunk, 8, &out), ChunkStatus::kDamaged);
}

}  // namespace
}  // namespace tessaril::launcher
