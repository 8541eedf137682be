#include "dispatch/contract.hpp"

namespace sv::dispatch {

std::string command_contract(const std::vector<const CommandDescriptor*>& commands) {
  TsDeclarations declarations;
  std::string args;
  std::string modes;
  std::string replies;
  std::string with_bytes;
  for (const CommandDescriptor* c : commands) {
    if (takes_bytes(*c)) with_bytes += (with_bytes.empty() ? "'" : " | '") + std::string(c->name) + "'";
    std::string members;
    for (const Param& p : c->params) {
      if (!is_sent(p)) continue;
      const bool optional = p.source == Source::Optional;
      std::string type = p.type->ts(declarations);
      if (optional) type += " | null";
      members += " " + std::string(p.key) + (optional ? "?: " : ": ") + type + ";";
    }
    args += "  " + std::string(c->name) + ": " + (members.empty() ? "Record<string, never>" : "{" + members + " }") + ";\n";
    replies += "  " + std::string(c->name) + ": " + (c->reply ? c->reply->ts(declarations) : "unknown") + ";\n";
    modes += "  " + std::string(c->name) + ": '" + (c->mode == Mode::Sync ? "sync" : "async") + "',\n";
  }
  std::string out =
      "// Generated from the native command table by sv-command-contract: do not edit.\n"
      "// After a change to the table, `ninja -C <build dir> update_command_contract` writes it again.\n"
      "\n"
      "export type CommandMode = 'sync' | 'async';\n";
  for (const auto& [name, body] : declarations.all()) {
    // A record is an interface; a union of variants a type.
    out += body.starts_with("{\n") ? "\nexport interface " + name + " " + body + "\n"
                                                               : "\nexport type " + name + " = " + body + ";\n";
  }
  out += "\n// The arguments the page sends, by command.\nexport interface CommandArgs {\n" + args + "}\n";
  out += "\n// What each command answers on success, by command.\nexport interface CommandReplies {\n" + replies + "}\n";
  out += "\nexport type CommandName = keyof CommandArgs;\n";
  out += "\n// The commands that take raw bytes beside their arguments (InvokeOptions.bytes).\nexport type RawBytesCommand = " +
         (with_bytes.empty() ? std::string("never") : with_bytes) + ";\n";
  out += "\nexport const commandModes: { readonly [N in CommandName]: CommandMode } = {\n" + modes + "};\n";
  return out;
}

}  // namespace sv::dispatch
