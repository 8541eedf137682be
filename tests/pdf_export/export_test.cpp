/*
 * Drives export_pdf and its helpers against two kinds of browser: shell scripts that play one
 * outcome each, and a real Chromium where the machine has one. The fixture gives each test its own
 * folder tree and options that accept save paths under the output folder alone; stub() then puts a
 * script at the front of the browser search. After an export the tests look at the returned error,
 * the target file, and whether the work folder was left empty. The tests with a real browser skip
 * themselves when it or the poppler tools are missing.
 */
#include "pdf_export/export.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/fs.hpp"

namespace sv::pdf_export {
namespace {

// Returns standard output alone and drops the exit status. A missing tool therefore shows as an
// empty string, which is what the skip checks test for.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// SetUp must run before stub(), since the script and the search path are placed under the bin
// folder it creates. TearDown removes the whole tree, stubs and outputs included.
class PdfExport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = platform::make_temp_dir("pdf-test-");
    ASSERT_TRUE(d.ok());
    // The save-path rule below compares canonical paths by prefix, so the folder it compares with
    // has to be canonical as well.
    char* real = ::realpath(d->c_str(), nullptr);
    tmp_ = real;
    std::free(real);
    bin_ = tmp_ + "/bin";
    out_ = tmp_ + "/out";
    work_ = tmp_ + "/work";
    for (const auto& p : {bin_, out_, work_}) ASSERT_TRUE(platform::mkdirs(env, p).ok());
    options_ = process_export_options();
    options_.temp_base = work_;
    // The trailing slash keeps siblings out: without it, a path under tmp_/outside would pass as
    // being under tmp_/out. The lambda reads out_ through this, so it must not outlive the
    // fixture.
    options_.save_path_allowed = [this](const std::string&, const std::string& canonical) {
      return canonical.rfind(out_ + "/", 0) == 0;
    };
  }
  void TearDown() override { (void)platform::remove_tree(env, tmp_); }

  // A stand-in browser named chromium, first on PATH.
  void stub(const std::string& body) {
    std::string path = bin_ + "/chromium";
    ASSERT_TRUE(platform::write_file_atomic(env, path, "#!/bin/sh\n" + body + "\n", true).ok());
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    // bin_ leads the list, so the stub is found before a system browser that is also named
    // chromium.
    options_.path_list = bin_ + ":/usr/bin:/bin";
  }
  std::string read(const std::string& path) const {
    auto r = platform::read_file(env, path, 1u << 30);
    // A failed read becomes a marker text, so a comparison fails with a readable message instead
    // of dereferencing an error.
    return r ? *r : std::string("<missing>");
  }
  // -A lists dotfiles too, so a hidden profile or temp entry left behind also counts as a
  // leftover.
  bool work_is_empty() const { return run("ls -A '" + work_ + "'").empty(); }

  platform::Env& env = platform::default_env();
  std::string tmp_, bin_, out_, work_;
  ExportOptions options_;
};

// A printf format with one %s for the paper size; a literal percent sign added to the HTML would
// have to be doubled. The forced break makes the document exactly two pages, which the pdfinfo
// check relies on.
const char* kPage = "<!doctype html><meta charset=utf-8><style>@page { size: %s; margin: 12mm }</style>"
                    "<h1>Sarvoketra export</h1><p>First page.</p><p style='break-before: page'>Second page.</p>";

std::string page(const char* size) {
  // snprintf cuts off what does not fit, so a longer template needs a larger buffer.
  char buf[512];
  std::snprintf(buf, sizeof buf, kPage, size);
  return buf;
}

TEST_F(PdfExport, BrowserSearchFollowsTheNameOrder) {
  std::string a = tmp_ + "/a", b = tmp_ + "/b";
  ASSERT_TRUE(platform::mkdirs(env, a).ok());
  ASSERT_TRUE(platform::mkdirs(env, b).ok());
  auto exe = [&](const std::string& p, mode_t mode = 0755) {
    ASSERT_TRUE(platform::write_file_atomic(env, p, "#!/bin/sh\n", true).ok());
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  EXPECT_EQ(find_pdf_browser(env, a + ":" + b), "");
  exe(a + "/google-chrome");
  EXPECT_EQ(find_pdf_browser(env, a + ":" + b), a + "/google-chrome");
  exe(b + "/chromium-browser");
  // The name outranks the folder: chromium-browser in the second folder beats google-chrome in the
  // first.
  EXPECT_EQ(find_pdf_browser(env, a + ":" + b), b + "/chromium-browser");
  // A file without the execute bit is passed over, so the earlier answer stands.
  exe(a + "/chromium", 0644);  // not executable
  EXPECT_EQ(find_pdf_browser(env, a + ":" + b), b + "/chromium-browser");
  // The relative entry is ignored, and with folder b off the list the search falls back to
  // google-chrome.
  EXPECT_EQ(find_pdf_browser(env, "relative:" + a), a + "/google-chrome");
}

TEST_F(PdfExport, RealExportThroughChromium) {
  auto system = process_export_options();
  if (find_pdf_browser(env, system.path_list).empty()) GTEST_SKIP() << "no Chromium-family browser on PATH";
  if (run("command -v pdfinfo").empty()) GTEST_SKIP() << "pdfinfo is missing (poppler-utils)";
  // Uses the process's own search path, so the browser found here is the installed one and not a
  // stub.
  options_.path_list = system.path_list;
  // css goes into the @page rule, and size_line is how pdfinfo names the resulting paper. The
  // space in the first file name checks that the path survives as one argument.
  struct Case {
    const char* css;
    const char* file;
    const char* size_line;
  } cases[] = {{"A4", "a4 file.pdf", "pts (A4)"}, {"letter", "letter.pdf", "pts (letter)"}};
  for (const auto& c : cases) {
    std::string target = out_ + "/" + c.file;
    auto r = export_pdf(env, page(c.css), target, options_);
    ASSERT_TRUE(r.ok()) << r.error();
    std::string info = run("pdfinfo '" + target + "'");
    // Includes pdfinfo's column padding, so the count must be exactly 2 and not merely start with
    // that digit somewhere else.
    EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
    EXPECT_NE(info.find(c.size_line), std::string::npos) << info;
    std::string png = tmp_ + "/page";
    // Rasterizes the first page. pdftoppm appends the page number to the prefix, and for a
    // two-page document that gives page-1.png; the size check below then catches a file with next
    // to no image data.
    run("pdftoppm -png -r 40 -f 1 -l 1 '" + target + "' '" + png + "'");
    auto rendered = env.stat(platform::kCwd, png + "-1.png", false);
    ASSERT_TRUE(rendered.ok());
    EXPECT_GT(rendered->size, 1000u);
  }
  EXPECT_TRUE(work_is_empty());
}

// A loopback listener that only counts who knocked.
struct Knocks {
  int fd = -1;
  int port = 0;
  Knocks() {
    // Non-blocking, so that count() can stop when no connection is waiting instead of hanging.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
    // back. If a step fails, port stays 0 and the test's ASSERT_GT stops there.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~Knocks() { ::close(fd); }
  // Drains the accept queue and closes each connection, so a second call counts only newer ones.
  // The kernel completes handshakes while nobody accepts, which lets the count be taken after the
  // browser has exited.
  int count() const {
    int n = 0;
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }
};

TEST_F(PdfExport, PrintingReadsNoOtherFileAndNoNetwork) {
  auto system = process_export_options();
  if (find_pdf_browser(env, system.path_list).empty()) GTEST_SKIP() << "no Chromium-family browser on PATH";
  if (run("command -v pdftotext").empty()) GTEST_SKIP() << "pdftotext is missing (poppler-utils)";
  options_.path_list = system.path_list;
  // Must be listening before the page is built, since its port goes into the URLs.
  Knocks server;
  ASSERT_GT(server.port, 0);
  // Outside files the page names, each holding its own canary word.
  std::string outside = tmp_ + "/outside";
  ASSERT_TRUE(platform::mkdirs(env, outside).ok());
  std::string canary_html = "<!doctype html><p>CANARYFRAME</p>";
  ASSERT_TRUE(platform::write_file_atomic(env, outside + "/frame.html", canary_html, true).ok());
  ASSERT_TRUE(platform::write_file_atomic(env, outside + "/object.html", "<p>CANARYOBJECT</p>", true).ok());
  ASSERT_TRUE(platform::write_file_atomic(env, outside + "/embed.html", "<p>CANARYEMBED</p>", true).ok());
  ASSERT_TRUE(platform::write_file_atomic(env, outside + "/refresh.html", "<p>CANARYREFRESH</p>", true).ok());
  ASSERT_TRUE(platform::write_file_atomic(env, outside + "/style.css", "body::after{content:'CANARYSTYLE'}", true).ok());
  ASSERT_TRUE(platform::write_file_atomic(
      env, outside + "/image.svg",
      "<svg xmlns='http://www.w3.org/2000/svg' width='300' height='40'><text x='0' y='30'>CANARYIMAGE</text></svg>",
      true).ok());
  std::string f = "file://" + outside;
  std::string loop = "http://127.0.0.1:" + std::to_string(server.port);
  // A 1x1 PNG as data: stands for the images the page may carry.
  std::string html =
      "<!doctype html><html><head><meta charset=utf-8><meta http-equiv='refresh' content='0;url=" + f +
      "/refresh.html'><link rel=stylesheet href='" + f + "/style.css'><link rel=stylesheet href='" + loop +
      "/leak.css'><style>p{font-size:20px}</style></head><body><p>VISIBLETEXT</p>"
      "<iframe src='" + f + "/frame.html'></iframe><object data='" + f + "/object.html'></object>"
      "<embed src='" + f + "/embed.html'><img src='" + f + "/image.svg'><img src='" + loop + "/leak.png'>"
      "<iframe src='" + loop + "/leak-frame'></iframe>"
      "<img alt='' src='data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg=='>"
      "</body></html>";
  std::string target = out_ + "/canary.pdf";
  auto r = export_pdf(env, html, target, options_);
  ASSERT_TRUE(r.ok()) << r.error();
  std::string text = run("pdftotext '" + target + "' -");
  // The control: without visible text in the PDF, the missing canaries below would prove nothing.
  EXPECT_NE(text.find("VISIBLETEXT"), std::string::npos) << text;
  // Each word stands for one way to load a file: frame, object, embed, refresh, stylesheet and
  // image. A failure thus names the route that got through.
  for (const char* canary : {"CANARYFRAME", "CANARYOBJECT", "CANARYEMBED", "CANARYREFRESH", "CANARYSTYLE", "CANARYIMAGE"}) {
    EXPECT_EQ(text.find(canary), std::string::npos) << canary << " reached the PDF:\n" << text;
  }
  EXPECT_EQ(server.count(), 0) << "the printing browser reached the loopback server";
  EXPECT_TRUE(work_is_empty());
}

// The policy goes right after a doctype, or at the very start when there is none, so it precedes
// the markup that could load something. Each http-equiv attribute of a meta tag becomes
// data-equiv, which browsers do not act on.
TEST_F(PdfExport, ThePrintPolicyComesFirstAndRefreshesAreDisabled) {
  // The expected output is starts + policy + rest. The last two rows show the limits of the
  // rewrite: upper case and a newline after the tag name still match, while plain text and the tag
  // name metal stay as they were.
  struct Case {
    const char* html;
    const char* starts;  // the document before the policy
    const char* rest;    // the document after it
  } cases[] = {
      {"<!doctype html><html><head><title>x</title>", "<!doctype html>", "<html><head><title>x</title>"},
      {"\n <!DOCTYPE html>\n<iframe>", "\n <!DOCTYPE html>", "\n<iframe>"},
      {"<p>no doctype</p>", "", "<p>no doctype</p>"},
      {"<!doctype html><META HTTP-EQUIV=refresh content='0;url=file:///etc'><p>meta http-equiv</p>", "<!doctype html>",
       "<META data-equiv=refresh content='0;url=file:///etc'><p>meta http-equiv</p>"},
      {"<!doctype html><meta\nhttp-equiv=Content-Security-Policy content=x><metal http-equiv>", "<!doctype html>",
       "<meta\ndata-equiv=Content-Security-Policy content=x><metal http-equiv>"},
  };
  const std::string policy = std::string("<meta http-equiv=\"Content-Security-Policy\" content=\"") + kPrintPolicy + "\">";
  for (const auto& c : cases) {
    EXPECT_EQ(document_for_print(c.html), c.starts + policy + c.rest) << c.html;
  }
}

TEST_F(PdfExport, SavePathNeverChosenIsRefusedBeforeTheBrowser) {
  // The stub's only effect is a marker file, so the marker's absence shows that the browser was
  // not started.
  stub("touch '" + tmp_ + "/started'; exit 0");
  std::string victim = tmp_ + "/victim.txt";
  ASSERT_TRUE(platform::write_file_atomic(env, victim, "keep me", true).ok());
  // Four refusals: an existing file outside the output folder, a relative path, a path whose
  // parent folder does not exist, and an empty path.
  for (const std::string& path : {victim, std::string("relative.pdf"), out_ + "/missing-folder/x.pdf", std::string()}) {
    auto r = export_pdf(env, page("A4"), path, options_);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().rfind("Write temp HTML failed: ", 0), 0u) << r.error();
  }
  EXPECT_EQ(read(victim), "keep me");
  EXPECT_FALSE(env.stat(platform::kCwd, tmp_ + "/started", false).ok());
  EXPECT_TRUE(work_is_empty());
}

// The scripts pick their target out of --print-to-pdf=, so they write wherever the export told the
// browser to. Exit code 0 is not enough: a missing file, one without a PDF header and an empty one
// all give the same error.
TEST_F(PdfExport, StubBrowserOutcomes) {
  const std::string target = out_ + "/doc.pdf";
  struct Case {
    const char* script;
    std::string error;  // prefix; empty: success
  } cases[] = {
      {"exit 0", "Headless browser exited 0 but PDF file not created"},
      {"for a; do case $a in --print-to-pdf=*) echo 'not a pdf' > \"${a#--print-to-pdf=}\";; esac; done; exit 0",
       "Headless browser exited 0 but PDF file not created"},
      {"for a; do case $a in --print-to-pdf=*) : > \"${a#--print-to-pdf=}\";; esac; done; exit 0",
       "Headless browser exited 0 but PDF file not created"},
      {"echo boom >&2; exit 3", "Headless PDF export failed (exit code Some(3)): boom\n"},
      {"kill -9 $$", "Headless PDF export failed (exit code None): "},
      {"for a; do case $a in --print-to-pdf=*) printf '%%PDF-1.4 stub' > \"${a#--print-to-pdf=}\";; esac; done",
       ""},
  };
  // The failing cases expect this text to survive. The successful case replaces it and so has to
  // stay last in the table.
  ASSERT_TRUE(platform::write_file_atomic(env, target, "older export", true).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    stub(c.script);
    auto r = export_pdf(env, page("A4"), target, options_);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(read(target), "%PDF-1.4 stub");
    } else {
      ASSERT_FALSE(r.ok());
      // The whole message is compared, so the captured stderr must match down to its trailing
      // newline, as in "boom\n".
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(read(target), "older export");
    }
    EXPECT_TRUE(work_is_empty());
  }
}

TEST_F(PdfExport, ArgumentsReachTheBrowserAsGiven) {
  // Writes one argument per line, so an argument split at a space would show up as two lines. No
  // PDF is produced, and the export's result is ignored.
  stub("printf '%s\\n' \"$@\" > '" + tmp_ + "/args'; exit 0");
  (void)export_pdf(env, page("A4"), out_ + "/with space.pdf", options_);
  std::string args = read(tmp_ + "/args");
  EXPECT_EQ(args.rfind("--headless=new\n--disable-gpu\n--no-pdf-header-footer\n", 0), 0u) << args;
  EXPECT_NE(args.find("--print-to-pdf=" + work_ + "/sarvoketra-pdf-"), std::string::npos) << args;
  EXPECT_NE(args.find("--user-data-dir=" + work_), std::string::npos);
  // The flag has to be present exactly when options_.as_root is set, so the test holds for root
  // and ordinary users alike.
  EXPECT_EQ(args.find("--no-sandbox") != std::string::npos, options_.as_root);
  EXPECT_NE(args.find("\nfile://" + work_ + "/sarvoketra-pdf-"), std::string::npos);
}

TEST_F(PdfExport, HungBrowserIsKilledAtTheLimit) {
  std::string pidfile = tmp_ + "/pid";
  // The script leaves a background sleep and records its pid. Killing the shell alone would not
  // end that sleep, which makes it the probe for a group kill.
  stub("sleep 1000 & echo $! > '" + pidfile + "'; wait");
  options_.time_limit = std::chrono::milliseconds(1500);
  auto r = export_pdf(env, page("A4"), out_ + "/hung.pdf", options_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Headless PDF export failed (exit code None): ");
  // read() gives "<missing>" when the script never got that far; atoi turns that into 0, and the
  // next check stops the test.
  int child = std::atoi(read(pidfile).c_str());
  ASSERT_GT(child, 0);
  // Killed with its group: gone, or a zombie waiting for init to reap it.
  auto alive = [&] {
    // The first three fields are pid, name and state. Splitting at spaces works because the name
    // is "(sleep)"; once the process is gone the file cannot be opened and the result is false.
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, comm, state;
    return stat >> pid >> comm >> state && state != "Z";
  };
  // Polls for up to about a second (100 times 10 ms), as the process may vanish slightly after the
  // export returns.
  for (int i = 0; i < 100 && alive(); ++i) ::usleep(10000);
  EXPECT_FALSE(alive()) << "the browser's helper outlived the export";
  EXPECT_TRUE(work_is_empty());
}

// The script writes 300000 bytes, more than the export keeps. The message must hold exactly
// kMaxCapturedStderr of them, and code 1 shows that the shell still reached its own exit.
TEST_F(PdfExport, CapturedErrorOutputIsCapped) {
  stub("head -c 300000 /dev/zero | tr '\\0' e >&2; exit 1");
  auto r = export_pdf(env, page("A4"), out_ + "/x.pdf", options_);
  ASSERT_FALSE(r.ok());
  std::string prefix = "Headless PDF export failed (exit code Some(1)): ";
  EXPECT_EQ(r.error(), prefix + std::string(kMaxCapturedStderr, 'e'));
}

TEST_F(PdfExport, NoBrowserAndSpawnFailure) {
  // bin_ is still empty here, so the search finds nothing.
  options_.path_list = bin_;
  auto r = export_pdf(env, page("A4"), out_ + "/x.pdf", options_);
  EXPECT_EQ(r.error(), "Edge/Chrome not found on this system (required for native PDF export)");
  stub("exit 0");
  // The file exists and is executable, so the search accepts it, but the kernel reports ENOENT for
  // the missing interpreter. This reaches the spawn error rather than the not-found one.
  ASSERT_TRUE(platform::write_file_atomic(env, bin_ + "/chromium", "#!/nonexistent/interpreter\n", true).ok());
  ASSERT_EQ(::chmod((bin_ + "/chromium").c_str(), 0755), 0);
  r = export_pdf(env, page("A4"), out_ + "/x.pdf", options_);
  EXPECT_EQ(r.error(), "Spawn browser headless failed: No such file or directory (os error 2)");
  EXPECT_TRUE(work_is_empty());
}

}  // namespace
}  // namespace sv::pdf_export
