#include "lib/bodies.hpp"

#include "lib/app_commands.hpp"
#include "lib/privacy_index_status.hpp"

// Each subsystem that defines command bodies offers `register_<module>_commands`
// in its commands.hpp; a module not in this build leaves its rows answering
// "Command {} is not available in this build".
#if __has_include("facet_foundation/commands.hpp")
#include "facet_foundation/commands.hpp"
#define SV_HAVE_FACET_FOUNDATION 1
#endif
#if __has_include("cfp/commands.hpp")
#include "cfp/commands.hpp"
#define SV_HAVE_CFP 1
#endif
#if __has_include("crystal_index/commands.hpp")
#include "crystal_index/commands.hpp"
#define SV_HAVE_CRYSTAL_INDEX 1
#endif
#if __has_include("search/commands.hpp")
#include "search/commands.hpp"
#define SV_HAVE_SEARCH 1
#endif
#if __has_include("embedding_local/commands.hpp")
#include "embedding_local/commands.hpp"
#define SV_HAVE_EMBEDDING_LOCAL 1
#endif
#if __has_include("vault_capabilities/commands.hpp")
#include "vault_capabilities/commands.hpp"
#define SV_HAVE_VAULT_CAPABILITIES 1
#endif
#if __has_include("isotope_index/commands.hpp")
#include "isotope_index/commands.hpp"
#define SV_HAVE_ISOTOPE_INDEX 1
#endif
#if __has_include("settings_embedding_maintenance/commands.hpp")
#include "settings_embedding_maintenance/commands.hpp"
#define SV_HAVE_SETTINGS_EMBEDDING_MAINTENANCE 1
#endif

namespace sv::lib {

using namespace sv::dispatch;

Bodies all_bodies() {
  Bodies b;
  register_app_commands(b);
  register_privacy_index_status_command(b);
#ifdef SV_HAVE_FACET_FOUNDATION
  facet_foundation::register_facet_foundation_commands(b);
#endif
#ifdef SV_HAVE_CFP
  cfp::register_cfp_commands(b);
#endif
#ifdef SV_HAVE_CRYSTAL_INDEX
  crystal_index::register_crystal_index_commands(b);
#endif
#ifdef SV_HAVE_SEARCH
  search::register_search_commands(b);
#endif
#ifdef SV_HAVE_EMBEDDING_LOCAL
  embedding_local::register_embedding_local_commands(b);
#endif
#ifdef SV_HAVE_VAULT_CAPABILITIES
  vault_capabilities::register_vault_capabilities_commands(b);
#endif
#ifdef SV_HAVE_ISOTOPE_INDEX
  isotope_index::register_isotope_index_commands(b);
#endif
#ifdef SV_HAVE_SETTINGS_EMBEDDING_MAINTENANCE
  settings_embedding_maintenance::register_settings_embedding_maintenance_commands(b);
#endif
  return b;
}

}  // namespace sv::lib
