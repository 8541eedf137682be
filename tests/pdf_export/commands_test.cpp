// export_pdf_native through the headless host: a save path outside every
// authorized Vault (and never a save-dialog answer) is refused; one inside the
// Vault is printed by the browser found on PATH (a stand-in here).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/fs.hpp"
#include "support/invoke_host.hpp"

namespace sv::pdf_export {
namespace {

TEST(PdfCommands, SavePathMustLieInAnAuthorizedVault) {
  platform::Env& env = platform::default_env();
  auto d = platform::make_temp_dir("pdf-commands-");
  ASSERT_TRUE(d.ok());
  // The Vault and save paths are built on the resolved folder, so a symlink in the temp path
  // cannot make an inside path look outside. realpath allocates its result, hence the copy and the
  // free.
  char* real = ::realpath(d->c_str(), nullptr);
  std::string tmp = real;
  std::free(real);
  std::string vault = tmp + "/Vault", bin = tmp + "/bin";
  ASSERT_TRUE(platform::mkdirs(env, vault).ok());
  ASSERT_TRUE(platform::mkdirs(env, bin).ok());
  ASSERT_TRUE(platform::write_file_atomic(env, bin + "/chromium",
                                          "#!/bin/sh\nfor a; do case $a in --print-to-pdf=*) printf '%%PDF-1.7 x' > "
                                          "\"${a#--print-to-pdf=}\";; esac; done\n",
                                          true)
                  .ok());
  ASSERT_EQ(::chmod((bin + "/chromium").c_str(), 0755), 0);
  std::string outside = tmp + "/outside.pdf";
  ASSERT_TRUE(platform::write_file_atomic(env, outside, "untouched", true).ok());

  testing_support::InvokeOptions opts;
  opts.authorize = {vault};
  opts.data_home = tmp + "/xdg";
  opts.extra_flags = "";
  // Copied into a string before setenv, which may invalidate the pointer getenv returned.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  // The path is pasted into the JSON unescaped, so it must hold no quote or backslash.
  auto line = [](const std::string& path) {
    return R"({"cmd":"export_pdf_native","args":{"html":"<p>x</p>","paperSize":"a4","savePath":")" + path + R"("}})";
  };
  // One host run takes both requests and answers in their order: r[0] belongs to the outside path,
  // r[1] to the one in the Vault.
  auto r = testing_support::run_invoke({line(outside), line(vault + "/doc.pdf")}, opts, tmp);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(r.size(), 2u);
  // rfind from position 0 is a prefix test; the reason that follows the prefix is not pinned.
  EXPECT_EQ(r[0].rfind(R"({"err":"Write temp HTML failed: )", 0), 0u) << r[0];
  EXPECT_EQ(*platform::read_file(env, outside, 100), "untouched");
  EXPECT_EQ(r[1], R"({"ok":null})");
  // The stub's printf turns %% into a single %, which gives these ten bytes.
  EXPECT_EQ(*platform::read_file(env, vault + "/doc.pdf", 100), "%PDF-1.7 x");
  (void)platform::remove_tree(env, tmp);
}

}  // namespace
}  // namespace sv::pdf_export
