// FIFOs and sockets in the Vault: reading and evidence inspection refuse them as
// "not a file" without ever opening them (an open of them is made to fail, which
// would change the answer), and a read of one never blocks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/fault_env.hpp"
#include "vault_capabilities/capabilities.hpp"
#include "vault_fixture.hpp"

namespace sv::vault_capabilities {
namespace {

using testing_support::FixtureVault;
using testing_support::outcome;

// Leaves a bound Unix socket's entry at `path`.
void make_socket(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path) << path;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(s);
}

TEST(SpecialEntries, AreRefusedAsNotAFileAndNeverOpened) {
  FixtureVault v;
  v.fifo("pipe.md");
  const std::string sock = v.abs("sock.md");
  if (sock.size() >= sizeof(sockaddr_un{}.sun_path)) GTEST_SKIP() << "temporary path too long for a socket";
  make_socket(sock);
  const ResidentRootsContext ctx{v.root(), {}};
  for (const char* name : {"pipe.md", "sock.md"}) {
    SCOPED_TRACE(name);
    platform::FaultEnv env(platform::default_env());
    env.inject_path(platform::Op::Open, EACCES, name, 0, -1);
    VaultReadRequest read;
    read.path = name;
    EXPECT_EQ(outcome(vault_read(env, read, v.root(), ctx)), "InvalidRequest: Requested Vault path is not a file.");
    for (bool preview : {true, false}) {
      VaultRefInspectRequest inspect{name, true, preview};
      EXPECT_EQ(outcome(inspect_vault_evidence(env, inspect, v.root(), ctx)),
                "InvalidRequest: Requested Vault evidence is not a file.")
          << "preview " << preview;
    }
  }
}

}  // namespace
}  // namespace sv::vault_capabilities
