// The desktop shell in a real window, with a scripted command handler (shell_harness):
// the ipc transport, the asset scheme and its policy, refusals and full screen.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "e2e/webdriver.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/leak_check.hpp"

namespace pictova::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The tests of this suite share one program, one page and one WebDriver session. Whatever a test
// changes, such as the current frame, added elements or full screen, it has to put back, or the
// tests after it start from a different window.
class ShellWindow : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      // If the session cannot start, the exception is kept as text and session_ stays null. SetUp
      // then fails every test with that reason.
      session_ = new KioskSession({.program = PICTOVA_SHELL_HARNESS});
    } catch (const std::exception& e) {
      start_error_ = e.what();
    }
  }

  static void TearDownTestSuite() {
    if (!session_) return;
    // The session is closed before the wait, because its end is what should make the program exit.
    // The object is deleted last, since a failure message still reads its logs.
    session_->close();
    if (!session_->wait_for_program_exit(15s))
      ADD_FAILURE() << "the program kept running after the WebDriver session ended\n" << session_->logs();
    delete session_;
    session_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so the tests can use session_ without checking
    // it. TearDown still runs after such a failure and therefore does check it.
    if (!session_) GTEST_FAIL() << "the window did not start: " << start_error_;
  }

  void TearDown() override {
    if (HasFailure() && session_) std::cerr << session_->logs();
  }

  // The harness counts the "calls" command too, so two readings with nothing between them differ
  // by one. A reply without a number under "ok" makes get throw, which fails the test.
  int handler_calls() { return session_->invoke("calls")["ok"].get<int>(); }

  static inline KioskSession* session_ = nullptr;
  static inline std::string start_error_;
};

TEST_F(ShellWindow, RepliesResolveWithTheirJsonOrBytes) {
  struct Case {
    const char* name;
    // JavaScript source, evaluated in the page, not JSON. That is how a case can pass undefined, a
    // typed array or a bare buffer.
    const char* args;
    json expected;
  };
  // A JSON reply comes back under "ok" and raw bytes under "bytes". Missing arguments reach the
  // handler as an empty object, and an empty buffer is still answered as bytes, not as JSON.
  const Case cases[] = {
      {"echo", "{text: 'grüße \"quoted\"', n: 7, list: [1, null]}",
       {{"ok", {{"text", "grüße \"quoted\""}, {"n", 7}, {"list", {1, nullptr}}}}}},
      {"echo", "undefined", {{"ok", json::object()}}},
      {"echo", "new Uint8Array([0, 1, 127, 128, 255])", {{"bytes", {0, 1, 127, 128, 255}}}},
      {"echo", "new Uint8Array([]).buffer", {{"bytes", json::array()}}},
      {"body_size", "new Uint8Array(70000)", {{"ok", 70000}}},
      {"later", "{}", {{"ok", "late"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_->invoke(c.name, c.args), c.expected) << c.name << "(" << c.args << ")";
}

TEST_F(ShellWindow, ErrorsRejectWithTheirJsonValue) {
  struct Case {
    const char* name;
    const char* args;
    json expected;
  };
  // "fail" rejects with the very value it was given, be it a string or an object. Command names
  // are matched by case, so "Echo" is not "echo", and a name with a space, slash or question mark
  // must come back in the error unchanged although it travels in a URL.
  const Case cases[] = {
      {"fail", "'plain text'", {{"err", "plain text"}}},
      {"fail", "{code: 'printer_offline', message: 'Offline'}", {{"err", {{"code", "printer_offline"}, {"message", "Offline"}}}}},
      {"nope", "{}", {{"err", "Command nope not found"}}},
      {"Echo", "{}", {{"err", "Command Echo not found"}}},
      {"a b/c?", "{}", {{"err", "Command a b/c? not found"}}},
      // A handler that drops its resolver must not leave the page waiting for ever.
      {"drop", "{}", {{"err", "Command drop ended without a reply"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_->invoke(c.name, c.args), c.expected) << c.name << "(" << c.args << ")";
}

TEST_F(ShellWindow, ConcurrentCallsEachGetTheirOwnReply) {
  // Odd calls echo their own number and even calls go to "later", with the number added in the
  // page. Promise.all keeps the order of the calls whatever the order of the replies, so entry 3
  // must be 3 and entry 4 must be "late4". An echo reply handed to the wrong call shows as a wrong
  // entry.
  const json result = session_->run_async(R"JS(
    const calls = [];
    for (let i = 0; i < 40; i++)
      calls.push(i % 2 ? invoke('echo', {i}).then(r => r.i) : invoke('later', {}).then(r => r + i));
    Promise.all(calls).then(done, e => done({err: e}));
  )JS");
  // One rejected call makes the script answer with an object instead of a list, so this stops
  // before the entries are read and prints the error.
  ASSERT_TRUE(result.is_array()) << result;
  for (int i = 0; i < 40; ++i) EXPECT_EQ(result[i], i % 2 ? json(i) : json("late" + std::to_string(i)));
}

TEST_F(ShellWindow, LargeArgumentsArriveWhole) {
  // The body is the JSON text {"s":"xxx"}: 6 characters before the value, 30,000,000 in it and 2
  // after it, which makes 30000008. A body cut short or split on its way would give a smaller
  // number.
  EXPECT_EQ(session_->invoke("body_size", "{s: 'x'.repeat(30e6)}"), json({{"ok", 30000008}}));
}

TEST_F(ShellWindow, IndexCarriesThePolicyWithTheInlineScriptHash) {
  // The hash is worked out from the HTML as served, over the exact text between the script tags,
  // white space included. The test therefore holds no fixed hash and goes on working when the
  // inline script changes.
  const json result = session_->run_async(R"JS(
    Promise.all([fetch('/index.html'), fetch('/assets/app.js')]).then(async ([page, script]) => {
      const html = await page.text();
      const inline = html.match(/<script>([\s\S]*?)<\/script>/)[1];
      const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(inline));
      const hash = btoa(String.fromCharCode(...new Uint8Array(digest)));
      done({policy: page.headers.get('Content-Security-Policy'), hash,
            scriptPolicy: script.headers.get('Content-Security-Policy'),
            inlineRan: document.documentElement.classList.contains('js')});
    }, e => done({thrown: String(e)}));
  )JS");
  ASSERT_TRUE(result.contains("policy")) << result;
  const std::string policy = result["policy"];
  const std::string hash = result["hash"];
  // A hash source in a policy is the base64 of the digest, which is what btoa gives for the raw
  // bytes. The quotes belong to the syntax and have to be there.
  EXPECT_NE(policy.find("script-src 'self' 'sha256-" + hash + "'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
  // headers.get gives null for a header that is not there: the policy goes with the HTML page and
  // not with the script file.
  EXPECT_TRUE(result["scriptPolicy"].is_null()) << result;
  EXPECT_EQ(result["inlineRan"], true);
}

TEST_F(ShellWindow, PolicyIsEnforced) {
  // injectedRan is set to false first, so that a blocked script leaves a definite value. The
  // browser reports a violation through an event that arrives after the current script has
  // finished, so the results are collected 100 ms later. The listener keeps only the first report.
  const json result = session_->run_async(R"JS(
    let evalResult;
    try { eval('1'); evalResult = 'allowed'; } catch (e) { evalResult = e.name; }
    let violation = null;
    document.addEventListener('securitypolicyviolation', e => { violation = e.violatedDirective; }, {once: true});
    window.injectedRan = false;
    const s = document.createElement('script');
    s.textContent = 'window.injectedRan = true;';
    document.head.appendChild(s);
    setTimeout(() => done({evalResult, injectedRan: window.injectedRan, violation}), 100);
  )JS");
  EXPECT_EQ(result["evalResult"], "EvalError") << result;
  EXPECT_EQ(result["injectedRan"], false) << result;
  EXPECT_EQ(result["violation"], "script-src") << result;
}

TEST_F(ShellWindow, ServesEachEmbeddedAssetDecompressedWithItsType) {
  // Each answer is stored under its path, so the order of arrival does not matter. The first four
  // bytes are enough to tell a decompressed file from one still in its compressed form. The last
  // three paths check that a missing file, a path below a file and the bare root are not answered
  // with some other asset.
  const json result = session_->run_async(R"JS(
    const paths = ['/index.html', '/assets/app.js', '/assets/app.css', '/assets/logo.svg', '/assets/background.png',
                   '/assets/fonts/DejaVuSans.ttf', '/assets/fonts/DejaVuSans-Bold.ttf', '/assets/fonts/DejaVuSansMono.ttf',
                   '/assets/nope.js', '/index.html/x', '/'];
    Promise.all(paths.map(p => fetch(p).then(async r => {
      const bytes = new Uint8Array(await r.arrayBuffer());
      return [p, {status: r.status, type: r.headers.get('Content-Type'), head: Array.from(bytes.slice(0, 4))}];
    }))).then(entries => done(Object.fromEntries(entries)), e => done({thrown: String(e)}));
  )JS");
  struct Case {
    const char* path;
    int status;
    // Null means that the type is not compared, as for the 404 answers.
    const char* type;
    std::vector<int> head;  // the first bytes of the decompressed file
  };
  const Case cases[] = {
      {"/index.html", 200, "text/html", {'<', '!', 'd', 'o'}},
      {"/assets/app.js", 200, "text/javascript", {}},
      {"/assets/app.css", 200, "text/css", {'@', 'f', 'o', 'n'}},
      {"/assets/logo.svg", 200, "image/svg+xml", {'<', 's', 'v', 'g'}},
      {"/assets/background.png", 200, "image/png", {0x89, 'P', 'N', 'G'}},
      {"/assets/fonts/DejaVuSans.ttf", 200, "font/ttf", {0, 1, 0, 0}},
      {"/assets/fonts/DejaVuSans-Bold.ttf", 200, "font/ttf", {0, 1, 0, 0}},
      {"/assets/fonts/DejaVuSansMono.ttf", 200, "font/ttf", {0, 1, 0, 0}},
      {"/assets/nope.js", 404, nullptr, {}},
      {"/index.html/x", 404, nullptr, {}},
      {"/", 404, nullptr, {}},
  };
  for (const auto& c : cases) {
    // A path added to the cases must also be added to the list in the script, because a const json
    // cannot supply a missing key.
    const json& got = result[c.path];
    ASSERT_TRUE(got.is_object()) << c.path << ": " << result;
    EXPECT_EQ(got["status"], c.status) << c.path;
    if (c.type) {
      EXPECT_EQ(got["type"], c.type) << c.path;
    }
    // An empty head means that the content is not compared.
    if (!c.head.empty()) {
      EXPECT_EQ(got["head"], json(c.head)) << c.path;
    }
  }
}

TEST_F(ShellWindow, BackgroundIsFullHdAndFontsLoad) {
  // naturalWidth and naturalHeight give the size of the image file itself, whatever the layout
  // does with it. A font face is loaded only when some text uses it, so the list also shows that
  // the page uses all three. Sorting makes the comparison independent of the order in which they
  // are declared.
  const json result = session_->run_async(R"JS(
    const img = new Image();
    img.onload = () => document.fonts.ready.then(() => done({
      width: img.naturalWidth, height: img.naturalHeight,
      fonts: [...document.fonts].filter(f => f.status === 'loaded').map(f => f.family + ' ' + f.weight).sort()}));
    img.onerror = () => done({error: 'background did not load'});
    img.src = '/assets/background.png';
  )JS");
  EXPECT_EQ(result["width"], 1920) << result;
  EXPECT_EQ(result["height"], 1080) << result;
  EXPECT_EQ(result["fonts"], json({"DejaVu Sans 400", "DejaVu Sans 700", "DejaVu Sans Mono 400"})) << result;
}

TEST_F(ShellWindow, PageShowsNameAndDeviceIdentity) {
  // The page fills in the id only after its own call has been answered, so reading it earlier
  // could find the element without its text.
  session_->wait_until("return document.body.dataset.device === 'ready';");
  const json shown = session_->run(
      "return {title: document.title, name: document.querySelector('h1').textContent,"
      " id: document.getElementById('device-id').textContent};");
  EXPECT_EQ(shown["title"], "Pictova");
  EXPECT_EQ(shown["name"], "Pictova");
  EXPECT_EQ(shown["id"], "00000000-0000-4000-8000-000000000000");
}

TEST_F(ShellWindow, OtherOriginsNeverReachTheHandler) {
  // The count is taken before the frame exists, so any request from the frame that reached the
  // handler would raise the later reading.
  const int before = handler_calls();
  // A sandboxed frame has an opaque origin: neither a simple POST (no preflight) nor a JSON
  // one may reach the handler.
  session_->run_async(R"JS(
    const frame = document.createElement('iframe');
    frame.id = 'sandboxed';
    frame.sandbox = 'allow-scripts';
    frame.src = '/assets/logo.svg';
    frame.onload = () => done(true);
    document.body.appendChild(frame);
  )JS");
  // From here on the scripts run inside the first frame of the page, until the switch back to the
  // parent.
  session_->command("POST", "/frame", {{"id", 0}});
  const json framed = session_->run_async(R"JS(
    Promise.all([
      fetch('ipc://localhost/echo', {method: 'POST', body: 'x'}).then(r => 'status ' + r.status, e => e.name),
      fetch('ipc://localhost/echo', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'})
        .then(r => 'status ' + r.status, e => e.name),
      typeof window.invoke,
    ]).then(done);
  )JS");
  // The driver has to return to the parent first: the iframe element belongs to the parent's
  // document, and the following tests expect to run in the main page.
  session_->command("POST", "/frame/parent");
  session_->run("document.getElementById('sandboxed').remove(); return true;");
  // Both requests fail as network errors, which fetch reports as a TypeError, so the frame does
  // not even see a status. The last entry shows that the frame has no invoke function.
  EXPECT_EQ(framed, json({"TypeError", "TypeError", "undefined"}));
  // Only the "calls" query itself was counted.
  EXPECT_EQ(handler_calls(), before + 1);
}

TEST_F(ShellWindow, BodiesInvokeNeverSendsAreRefusedUnread) {
  // Blob-backed bodies would crash WebKit if read; the window must survive them.
  const json statuses = session_->run_async(R"JS(
    const form = new FormData();
    form.append('file', new Blob(['x']));
    const post = body => fetch('ipc://localhost/echo', {method: 'POST', body}).then(r => r.status, e => e.name);
    Promise.all([post(new Blob(['x'])), post(form), post('text')]).then(done);
  )JS");
  // Even plain text posted directly with fetch is refused with 415 (unsupported media type), so
  // the refusal is not limited to blobs.
  EXPECT_EQ(statuses, json({415, 415, 415}));
  // An ordinary call afterwards proves that the page, the program and the transport between them
  // all survived.
  EXPECT_EQ(session_->invoke("echo", "{still: 'alive'}"), json({{"ok", {{"still", "alive"}}}}));
}

TEST_F(ShellWindow, NavigationAwayAndNewWindowsAreRefused) {
  const json opened = session_->run("return window.open('https://example.invalid/') === null;");
  EXPECT_EQ(opened, true);
  session_->run("location.href = 'https://example.invalid/'; return true;");
  // The marker lives only in the current document. A reload would bring back the same address and
  // heading but lose the marker, so it tells a page that stayed from one that was loaded again.
  session_->run("document.querySelector('h1').dataset.marker = 'still-here'; return true;");
  // Setting location.href returns before the navigation takes place, so a navigation that was
  // wrongly let through needs time to show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(session_->run("return location.href;"), "pictova://localhost/index.html");
  EXPECT_EQ(session_->run("return document.querySelector('h1').dataset.marker;"), "still-here");
  EXPECT_EQ(session_->command("GET", "/window/handles").size(), 1u);
}

TEST_F(ShellWindow, FullScreenAnswersTheStateItAskedFor) {
  // The first call has to find the window out of full screen, and the second one puts it back for
  // the tests that follow.
  EXPECT_EQ(session_->invoke("toggle_fullscreen"), json({{"ok", true}}));
  EXPECT_EQ(session_->invoke("toggle_fullscreen"), json({{"ok", false}}));
}

TEST_F(ShellWindow, WindowIsTheConfiguredSize) {
  // Tests run in the order of the file by default, so this also relies on the full screen test
  // having restored the window.
  const json rect = session_->command("GET", "/window/rect");
  EXPECT_EQ(rect["width"], 1280) << rect;
  EXPECT_EQ(rect["height"], 720) << rect;
}

// How many times `line` stands in the program's output so far.
int times_logged(const std::filesystem::path& log, const std::string& line) {
  const std::string text = read_text(log);
  int count = 0;
  // The search goes on after the end of each match, so matches do not overlap. The text may stand
  // anywhere in a line, but it must not be empty, or the search would never move forward.
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
  return count;
}

// Returns true as soon as the text has been logged at least `times` times, and false once the
// timeout has passed. The count runs from the start of the log, so waiting for a second occurrence
// means passing 2, not 1.
bool wait_logged(const std::filesystem::path& log, const std::string& line, int times = 1,
                 std::chrono::seconds timeout = 30s) {
  for (const auto deadline = std::chrono::steady_clock::now() + timeout; times_logged(log, line) < times;
       std::this_thread::sleep_for(10ms))
    if (std::chrono::steady_clock::now() > deadline) return false;
  return true;
}

// The program on its own, without a driver.
class ShellProcess : public testing::Test {
 protected:
  void SetUp() override { temp_ = make_temp_dir(); }
  void TearDown() override {
    // With an error code, a folder that cannot be removed does not throw and so does not fail a
    // test that has passed.
    std::error_code ignored;
    std::filesystem::remove_all(temp_, ignored);
  }

  // Gives the program data, config and cache folders of its own, so that a run does not depend on
  // the user's. Blanking the Wayland display and choosing x11 keeps it on the given X display even
  // when the tests run in a Wayland session. The map is returned by value, so a test can add
  // variables for one program only.
  std::map<std::string, std::string> environment(const std::string& display) {
    for (const char* sub : {"data", "config", "cache"}) std::filesystem::create_directories(temp_ / sub);
    return {{"DISPLAY", display},
            {"WAYLAND_DISPLAY", ""},
            {"GDK_BACKEND", display.empty() ? "" : "x11"},
            {"XDG_DATA_HOME", (temp_ / "data").string()},
            {"XDG_CONFIG_HOME", (temp_ / "config").string()},
            {"XDG_CACHE_HOME", (temp_ / "cache").string()},
            {"LSAN_OPTIONS", support::leak_check_options()}};
  }

  std::filesystem::path temp_;
};

TEST_F(ShellProcess, FailsClearlyWithoutADisplay) {
  auto program = ChildProcess::start({PICTOVA_SHELL_HARNESS}, environment(""), temp_ / "out.log");
  // An empty result means that the program was still running when the time was up.
  const auto status = program.wait(20s);
  ASSERT_TRUE(status.has_value()) << "still running without a display";
  EXPECT_EQ(*status, 101);
  EXPECT_NE(read_text(temp_ / "out.log").find("Cannot open a display"), std::string::npos)
      << read_text(temp_ / "out.log");
}

// A signal that the process raises itself (GLib's session-bus connection raises SIGTERM when
// the bus closes, as at a logout) never ends it, not even during its exit; a second signal
// from outside still ends it at once.
TEST_F(ShellProcess, ASignalTheProcessRaisesItselfNeverEndsIt) {
  struct Case {
    const char* name;
    int second_signal;  // sent from outside once the exit step has raised its own; 0: none
    int status;
  };
  // A program ended by a signal reports 128 plus its number, so SIGINT, which is 2, gives 130. A
  // status of 0 shows that the exit ran to its end in spite of the SIGTERM raised within it.
  const Case cases[] = {{"exit runs to its end", 0, 0}, {"second signal from outside", SIGINT, 128 + SIGINT}};
  VirtualDisplay display = start_virtual_display(temp_ / "xvfb.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own log, so a line written by the previous run cannot satisfy a wait of
    // this one.
    const auto log = temp_ / (std::string(c.name) + ".log");
    auto program = ChildProcess::start({PICTOVA_SHELL_HARNESS, "--raise-sigterm-in-exit"}, environment(display.name), log);
    ASSERT_TRUE(wait_logged(log, "[harness] window built")) << read_text(log);
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    // The outside signal may only be sent after this line. Sent earlier, it would not test a
    // signal that arrives during the exit step.
    ASSERT_TRUE(wait_logged(log, "[harness] SIGTERM raised in the exit step")) << read_text(log);
    if (c.second_signal != 0) {
      ASSERT_EQ(::kill(program.pid(), c.second_signal), 0);
    }
    // The second signal has to end the program at once, so that case gets less time than an exit
    // that runs to its end.
    const auto status = program.wait(c.second_signal != 0 ? 3s : 10s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, c.status) << read_text(log);
  }
}

// A stop that comes while the program still starts up (here its start-up also raises SIGTERM
// itself, as a library may) waits until the window can take it, then ends the program
// through its exit step; a second one from outside ends it at once, even before any main
// loop runs.
TEST_F(ShellProcess, AStopDuringStartUpIsHeldForTheExit) {
  struct Case {
    const char* name;
    // Sent in this order, each one only after the one before has been taken.
    std::vector<int> stops;
    int status;
    bool exit_step;
  };
  const Case cases[] = {
      {"one stop", {SIGTERM}, 0, true},
      {"hang-up", {SIGHUP}, 0, true},
      {"second stop", {SIGTERM, SIGINT}, 128 + SIGINT, false},
  };
  VirtualDisplay display = start_virtual_display(temp_ / "xvfb.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto log = temp_ / (std::string(c.name) + ".log");
    // The start-up is held until this file exists, so the signals are certain to arrive before the
    // window is there.
    const auto gate = temp_ / (std::string(c.name) + ".gate");
    auto program = ChildProcess::start({PICTOVA_SHELL_HARNESS, "--hold-start-up", gate.string()},
                                       environment(display.name), log);
    ASSERT_TRUE(wait_logged(log, "[harness] starting up")) << read_text(log);
    for (int stop : c.stops) {
      ASSERT_EQ(::kill(program.pid(), stop), 0);
      // Taken before the next is sent, so that the stops arrive in their order.
      ASSERT_TRUE(support::eventually([&] { return !support::signal_pending(program.pid(), stop); }));
    }
    // A second stop ends it with its start-up still held; one stop waits for the window.
    if (c.stops.size() == 1) support::write_text(gate, "");
    const auto status = program.wait(c.stops.size() == 1 ? 20s : 3s);
    ASSERT_TRUE(status.has_value()) << "still running\n" << read_text(log);
    EXPECT_EQ(*status, c.status) << read_text(log);
    // The exact count also catches an exit step that runs twice, or one that runs although a
    // second stop should have cut it short.
    EXPECT_EQ(times_logged(log, "[harness] exit step"), c.exit_step ? 1 : 0) << read_text(log);
  }
}

// The page's web processes: the processes below the program that WebKit runs pages in.
std::vector<long> web_processes(long program) {
  // Reads the process table under /proc, where the folders with purely numeric names are the
  // processes. Only direct children of the program are returned.
  std::vector<long> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    // The command name stands in parentheses and may itself contain one, so the last closing
    // parenthesis marks its end.
    const auto close = stat.rfind(')');
    // The kernel keeps only 15 characters of a command name, so WebKitWebProcess appears without
    // its last letter.
    if (close == std::string::npos || !stat.substr(0, close).ends_with("WebKitWebProces")) continue;
    long parent = 0;
    char state = 0;
    // The state and the parent's id follow the name: "52 (WebKitWebProces) S 40" is a child of
    // process 40. A process in state Z has already ended and only waits to be collected by its
    // parent, so it does not count as a running page.
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == program && state != 'Z')
      found.push_back(std::stol(name));
  }
  return found;
}

// However the page's web process ends (a crash, the memory killer, the process ending
// itself), the window notices, says so and loads its page again. Each end comes while the
// page's call for the device id is still unanswered: its late reply finds no page.
TEST_F(ShellProcess, APageWhoseWebProcessEndsIsLoadedAgain) {
  VirtualDisplay display = start_virtual_display(temp_ / "xvfb.log");
  const auto log = temp_ / "program.log";
  auto program = ChildProcess::start({PICTOVA_SHELL_HARNESS, "--late-device-id"}, environment(display.name), log);
  ASSERT_TRUE(wait_logged(log, "[harness] page loaded")) << read_text(log);
  // Counts the page loads so far. Before each end it also equals the number of end messages to
  // expect: the first round waits for message 1 and load 2, the second for message 2 and load 3.
  int loads = 1;
  for (int end : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(strsignal(end));
    const std::vector<long> pages = web_processes(program.pid());
    // Exactly one process also means that the one ended in the round before is gone and has been
    // replaced only once.
    ASSERT_EQ(pages.size(), 1u) << read_text(log);
    ASSERT_EQ(::kill(static_cast<pid_t>(pages[0]), end), 0);
    ASSERT_TRUE(wait_logged(log, "[Window] The page's web process ended (it crashed); loading the page again", loads))
        << read_text(log);
    ASSERT_TRUE(wait_logged(log, "[harness] page loaded", ++loads)) << read_text(log);
  }
  // After two reloads an ordinary stop must still lead to a clean exit.
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  const auto status = program.wait(20s);
  ASSERT_TRUE(status.has_value()) << "still running\n" << read_text(log);
  EXPECT_EQ(*status, 0) << read_text(log);
}

TEST_F(ShellProcess, InspectorPortOpensOnlyUnderAutomation) {
  using std::chrono::steady_clock;
  VirtualDisplay display = start_virtual_display(temp_ / "xvfb.log");
  // Both run at once. Under automation the driver's address opens a little after the window
  // is built, which shows how long to watch the other; without automation neither inspector
  // address may open in that time. (WebKit moves the first address to a random port when the
  // second is set, so the automation run sets only the first.)
  const int automation_port = free_tcp_port();
  const int normal_port = free_tcp_port();
  const int normal_http_port = free_tcp_port();
  auto automation_env = environment(display.name);
  automation_env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(automation_port);
  auto normal_env = environment(display.name);
  normal_env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(normal_port);
  normal_env["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:" + std::to_string(normal_http_port);
  const auto automation_log = temp_ / "automation.log";
  const auto normal_log = temp_ / "normal.log";
  auto automated = ChildProcess::start({PICTOVA_SHELL_HARNESS, "--automation"}, automation_env, automation_log);
  auto normal = ChildProcess::start({PICTOVA_SHELL_HARNESS}, normal_env, normal_log);

  // One deadline for all the waits below together, not 30 seconds for each.
  const auto deadline = steady_clock::now() + 30s;
  // Returns an assertion result instead of a bool, so that a wait that runs out prints the log of
  // the program it was waiting for.
  auto wait_for = [&](auto condition, const std::filesystem::path& log) {
    while (!condition()) {
      if (steady_clock::now() > deadline) return ::testing::AssertionFailure() << read_text(log);
      std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionSuccess();
  };
  // Makes a condition for wait_for. The path is copied into it, because the condition is used
  // after this call has returned.
  auto built = [](const std::filesystem::path& log) {
    return [log] { return read_text(log).find("[harness] window built") != std::string::npos; };
  };

  ASSERT_TRUE(wait_for(built(automation_log), automation_log));
  const auto automation_built = steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return port_open(automation_port); }, automation_log));
  // The time the driver's address took to open after the window was seen to be built, used below
  // as the measure for the other program.
  const auto gap = steady_clock::now() - automation_built;

  ASSERT_TRUE(wait_for(built(normal_log), normal_log));
  // The watch starts when the normal program's window is seen to be built and lasts half a second
  // longer than the measured gap: a gap of 200 ms gives 700 ms. A slow machine lengthens the gap
  // and the watch with it.
  const auto until = steady_clock::now() + gap + 500ms;
  // Both addresses are tried again and again, since one that opened late would be missed by a
  // single check.
  do {
    ASSERT_FALSE(port_open(normal_port));
    ASSERT_FALSE(port_open(normal_http_port));
    std::this_thread::sleep_for(20ms);
  } while (steady_clock::now() < until);
}

}  // namespace
}  // namespace pictova::e2e
