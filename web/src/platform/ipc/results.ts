// The answers of the core's commands as the interface reads them, by command
// name. A command not listed here answers `unknown` through invoke(); list one
// when a screen relies on the shape of its answer.
import type { PrismLangState } from './commands';

interface VaultFileWrittenReply {
  revision: string;
  created: boolean;
  size: number;
}
interface VaultDirEntryReply {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export interface CommandResults {
  greet: string;
  test_ping: string;
  get_ui_locale: string | null;
  set_ui_locale: null;
  get_prism_lang_state: PrismLangState;
  authorize_windows_vault_root: string;
  create_vault_in_location: { path: string; created: boolean };
  copy_welcome_bundle: boolean;
  resolve_vault_bookmark: string | null;
  get_icloud_container: string | null;
  search_build_index: { installed: boolean; count: number };
  search_query: { path: string; filename: string; snippet: string; score: number; tags: string }[];
  vault_file_read_text: { content: string; revision: string; size: number; mtime: number };
  vault_file_read_bytes: { data: string; revision: string; size: number };
  vault_file_write: VaultFileWrittenReply;
  vault_file_create_new: VaultFileWrittenReply;
  vault_file_append: VaultFileWrittenReply;
  vault_file_mkdir: null;
  vault_file_remove: null;
  vault_file_rename: null;
  vault_file_copy: VaultFileWrittenReply;
  vault_file_stat: { isDirectory: boolean; isFile: boolean; isSymlink: boolean; size: number; mtime: number; nlink: number };
  vault_file_exists: boolean;
  vault_file_read_dir: VaultDirEntryReply[];
}
