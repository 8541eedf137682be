// sv-command-contract: writes the interface's command contract from the command
// table, or checks a committed copy against it.
//
//   sv-command-contract OUT.ts            # writes the contract (only when it changed)
//   sv-command-contract --check FILE.ts   # exit status 1 when FILE differs from the table
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dispatch/contract.hpp"
#include "lib/bodies.hpp"
#include "lib/command_table.hpp"

using namespace sv;

namespace {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 3 && std::string(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::fputs("usage: sv-command-contract OUT.ts | --check FILE.ts\n", stderr);
    return 2;
  }
  const std::string path = argv[argc - 1];
  dispatch::Bodies bodies = lib::all_bodies();
  std::vector<const dispatch::CommandDescriptor*> commands;
  for (const auto& d : lib::command_table()) commands.push_back(&d);
  for (const auto& d : bodies.extra_commands()) commands.push_back(d.get());
  const std::string text = dispatch::command_contract(commands);

  std::string current;
  const bool same = read_file(path, current) && current == text;
  if (check) {
    if (same) return 0;
    std::fprintf(stderr,
                 "%s does not match the command table: run `ninja -C <build dir> update_command_contract` "
                 "and commit the file\n",
                 path.c_str());
    return 1;
  }
  if (same) return 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "sv-command-contract: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
