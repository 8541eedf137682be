/*
 * Lists, reads, creates, overwrites and removes persona files in a Vault. Each operation first
 * confirms the Vault's identity and opens its persona folder, then works relative to that
 * descriptor. Both writers stage the content in a temporary file, publish it under the final name,
 * and then verify that the published file is the staged one with the expected content. Overwriting
 * and removing compare the target's identity at two moments, so that a file swapped in between is
 * noticed and left alone. Failures come back as error codes.
 */
#include "settings_persona_resources/personas.hpp"

#include <algorithm>

#include "platform/unicode.hpp"
#include "json/json.hpp"

namespace sv::settings_persona_resources {

namespace {

using platform::Env;

// The common first steps of every operation: the Vault is the expected one, and
// its persona folder is opened (created with `create`).
CodeResult<platform::Fd> open_persona_folder(Env& env, const PersonaVault& vault, bool create) {
  // The identity check must come first: with `create` set, the next line may make folders, and
  // those must not appear in the wrong Vault.
  SV_TRY(check_expected_vault_id(env, vault.vault_root, vault.expected_vault_id, vault.app_data_dir));
  return persona_resource_root(env, vault.vault_root, create);
}

// A staged temporary file that is removed unless it was published.
class StagedFile {
 public:
  // Holds a reference and a borrowed descriptor, so it must be declared after the folder it uses;
  // it is then destroyed first, while the descriptor is still open.
  StagedFile(Env& env, int dir_fd, std::string name) : env_(env), dir_fd_(dir_fd), name_(std::move(name)) {}
  ~StagedFile() {
    if (!published_) remove_resource_quietly(env_, dir_fd_, name_);
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  const std::string& name() const { return name_; }
  // Call this as soon as publishing succeeds. Without it the destructor would still try to remove
  // the temporary name.
  void published() { published_ = true; }

 private:
  Env& env_;
  int dir_fd_;
  std::string name_;
  bool published_ = false;
};

// The published file is the staged one: same device and inode.
CodeResult<ResourceFileIdentity> published_identity(Env& env, int dir_fd, const std::string& target,
                                                    const ResourceFileIdentity& staged) {
  // Failing to open the target counts as changed too. Only device and inode are compared with the
  // staged file; the fresh identity is returned for the later checks.
  auto id = open_resource_identity(env, dir_fd, target);
  if (!id || id->device != staged.device || id->inode != staged.inode) return fail(std::string(kChanged));
  return std::move(id).value();
}

}  // namespace

std::string write_persona_resource(const PersonaResource& r) { return records::to_json(r); }

// Creates the folder when it is missing, so a new Vault gives an empty list instead of an error.
// One bad persona entry fails the whole listing, because the scan stops there.
CodeResult<std::vector<std::string>> persona_list(Env& env, const PersonaVault& vault) {
  auto folder = open_persona_folder(env, vault, true);
  if (!folder) return fail(std::move(folder).error());
  std::vector<std::string> names;
  SV_TRY(scan_persona_folder(env, folder->get(), [&](const std::string& stem) -> CodeResult<void> {
    names.push_back(stem);
    return {};
  }));
  // Sorting makes the answer independent of the order in which the folder is listed.
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned
  return names;
}

CodeResult<PersonaResource> persona_read(Env& env, const PersonaVault& vault, const PersonaName& name) {
  auto folder = open_persona_folder(env, vault, false);
  if (!folder) return fail(std::move(folder).error());
  auto bytes = read_resource_stable(env, folder->get(), name.file_name());
  if (!bytes) return fail(std::move(bytes).error());
  // The content goes out as a JSON string, so bytes that are not valid UTF-8 are refused, not
  // altered.
  if (!platform::is_valid_utf8(*bytes)) return fail(std::string(kReadFailed));
  return PersonaResource{name.text(), std::move(bytes).value()};
}

CodeResult<void> persona_write_existing(Env& env, const PersonaVault& vault, const PersonaName& name,
                                        std::string_view content) {
  auto folder = open_persona_folder(env, vault, false);
  if (!folder) return fail(std::move(folder).error());
  const int dir = folder->get();
  const std::string target = name.file_name();

  // The target must already exist; this first identity is the reference for the check after
  // staging.
  auto first = open_resource_identity(env, dir, target);
  if (!first) return fail(std::move(first).error());
  auto temp = write_persona_temp_file(env, dir, content);
  if (!temp) return fail(std::move(temp).error());
  // From here each early return removes the temporary file through the destructor.
  StagedFile staged(env, dir, *temp);

  auto second = open_resource_identity(env, dir, target);
  if (!second) return fail(std::move(second).error());
  // Writing the temporary file takes time, and if the target was changed or replaced meanwhile,
  // the call stops before overwriting it.
  SV_TRY(ensure_resource_unchanged(*first, *second));
  // The staged identity must be taken now, because after the replacement the temporary name no
  // longer leads to the file.
  auto staged_id = open_resource_identity(env, dir, staged.name());
  if (!staged_id) return fail(std::move(staged_id).error());
  SV_TRY(replace_resource_file(env, dir, staged.name(), target));
  staged.published();

  // The new file is already in place at this point, so the errors below report a mismatch but do
  // not bring the old content back.
  auto published = published_identity(env, dir, target, *staged_id);
  if (!published) return fail(std::move(published).error());
  if (auto v = verify_published_resource(env, dir, target, *published, content); !v) {
    return fail(resource_changed_error(v.error()));
  }
  return {};
}

CodeResult<void> persona_create_exclusive(Env& env, const PersonaVault& vault, const PersonaName& name,
                                          std::string_view content) {
  auto folder = open_persona_folder(env, vault, true);
  if (!folder) return fail(std::move(folder).error());
  const int dir = folder->get();
  const std::string target = name.file_name();

  // Publishing without replacing guards only the exact file name. This check also catches
  // "Notes.md" when "notes.md" is asked for on a case-sensitive file system.
  SV_TRY(check_persona_name_collision(env, dir, name));
  auto temp = write_persona_temp_file(env, dir, content);
  if (!temp) return fail(std::move(temp).error());
  StagedFile staged(env, dir, *temp);
  auto staged_id = open_resource_identity(env, dir, staged.name());
  if (!staged_id) return fail(std::move(staged_id).error());
  // A target that appeared after the collision scan makes this step fail, so another writer's file
  // is not overwritten.
  SV_TRY(publish_resource_no_replace(env, dir, staged.name(), target));
  staged.published();

  auto published = published_identity(env, dir, target, *staged_id);
  if (!published) return fail(std::move(published).error());
  // Success leaves here; what follows handles only a published file that failed verification.
  if (verify_published_resource(env, dir, target, *published, content)) return {};

  // The published file is not what was written: take it back, but only while it
  // is still exactly the file this call published.
  auto again = open_resource_identity(env, dir, target);
  // The two codes tell the caller what remains: kChanged means the target was not taken back by
  // this call, while kWriteFailed means the published file was removed again.
  if (!again || !ensure_resource_unchanged(*published, *again)) return fail(std::string(kChanged));
  if (!env.unlink(dir, target, false)) return fail(std::string(kChanged));
  return fail(std::string(kWriteFailed));
}

// Does not create the folder, and addresses the exact file name without the lower-case collision
// rule.
CodeResult<void> persona_remove_existing(Env& env, const PersonaVault& vault, const PersonaName& name) {
  auto folder = open_persona_folder(env, vault, false);
  if (!folder) return fail(std::move(folder).error());
  const int dir = folder->get();
  const std::string target = name.file_name();

  auto first = open_resource_identity(env, dir, target);
  if (!first) return fail(std::move(first).error());
  auto second = open_resource_identity(env, dir, target);
  if (!second) return fail(std::move(second).error());
  // The target is removed only if both looks found the same unchanged file; otherwise the call
  // ends before the unlink.
  SV_TRY(ensure_resource_unchanged(*first, *second));
  if (auto r = env.unlink(dir, target, false); !r) return fail(map_resource_io_error(r.error().code, kRemoveFailed));
  return {};
}

}  // namespace sv::settings_persona_resources
