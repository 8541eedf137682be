// The namespaces every dictionary has (the mobile ones stay empty on the desktop).
export const MOBILE_NAMESPACES = [
  'mobile_chat', 'mobile_settings', 'mobile_editor', 'mobile_filetree', 'mobile_audio_library', 'mobile_audio_playlists',
  'mobile_audio_player', 'mobile_audio_misc', 'mobile_search', 'mobile_libraries', 'mobile_export', 'mobile_minitoolbar',
  'mobile_prism_home', 'mobile_prism_editor', 'mobile_prism_sheets', 'mobile_prism_subviews', 'mobile_prism_generating',
  'mobile_prism_misc', 'mobile_prism_panels_director', 'mobile_prism_panels_ai', 'mobile_prism_panels_settings',
] as const;

export const NAMESPACES = [
  'common', 'settings', 'sidebar', 'chat', 'editor', 'prism', 'audio', 'core', 'synapse_float', 'ota', 'errors', 'shell',
  'minutes', 'facet', ...MOBILE_NAMESPACES,
] as const;

export function mobileNamespaces(): Record<string, Record<string, never>> {
  return Object.fromEntries(MOBILE_NAMESPACES.map((n) => [n, {}]));
}
