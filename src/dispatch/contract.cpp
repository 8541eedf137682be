#include "dispatch/contract.hpp"

namespace sv::dispatch {

namespace {

bool is_sent(const Param& p) {
  return p.source == Source::Required || p.source == Source::Optional || p.source == Source::VaultRoot;
}

}  // namespace

std::string command_contract(const std::vector<const CommandDescriptor*>& commands) {
  TsDeclarations declarations;
  std::string args;
  std::string modes;
  for (const CommandDescriptor* c : commands) {
    std::string members;
    for (const Param& p : c->params) {
      if (!is_sent(p)) continue;
      const bool optional = p.source == Source::Optional;
      std::string type = p.type->ts(declarations);
      if (optional) type += " | null";
      members += " " + std::string(p.key) + (optional ? "?: " : ": ") + type + ";";
    }
    args += "  " + std::string(c->name) + ": " + (members.empty() ? "Record<string, never>" : "{" + members + " }") + ";\n";
    modes += "  " + std::string(c->name) + ": '" + (c->mode == Mode::Sync ? "sync" : "async") + "',\n";
  }
  std::string out =
      "// Generated from the native command table by sv-command-contract: do not edit.\n"
      "// After a change to the table, `ninja -C <build dir> update_command_contract` writes it again.\n"
      "\n"
      "export type CommandMode = 'sync' | 'async';\n";
  for (const auto& [name, body] : declarations.all()) out += "\nexport interface " + name + " " + body + "\n";
  out += "\n// The arguments the page sends, by command.\nexport interface CommandArgs {\n" + args + "}\n";
  out += "\nexport type CommandName = keyof CommandArgs;\n";
  out += "\nexport const commandModes: { readonly [N in CommandName]: CommandMode } = {\n" + modes + "};\n";
  return out;
}

}  // namespace sv::dispatch
