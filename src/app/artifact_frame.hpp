// The artifact scheme: the only place untrusted HTML pages run. A frame loads
// "artifact://frame/?o=<origin>&o=...&probe=1" and gets a tiny loader document
// whose Content-Security-Policy header is built here from the validated origins;
// the loader takes the page from its parent once and writes it into itself, so
// the page lives under that header policy, in a sandboxed frame of an opaque
// origin that is neither the application's nor any window's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/dispatch.hpp"

namespace sv::app {

inline constexpr const char* kArtifactScheme = "artifact";

// "https://host[:port]" or "http://..." in its lower-cased serialized form, else nothing.
std::optional<std::string> artifact_origin(std::string_view text);
// The header policy for a preview (probe: frames may also be data: and blob:).
std::string artifact_frame_policy(const std::vector<std::string>& origins, bool probe);
// Serving a frame also records its validated origins: the only web origins a frame
// inside an artifact may load (an embed the user consented to).
dispatch::SchemeResponse serve_artifact_frame(const dispatch::SchemeRequest& rq);

// A service's origin from its host setting: "https://" and the host ("host" or
// "host:port", lower-cased), else nothing. The interface frames two outside services
// itself: the presentation service's panel and the video service's player. No path,
// user, scheme or policy text passes.
std::optional<std::string> service_frame_origin(std::string_view host_setting);
// The service origins frames of the interface may show (read from the settings when
// the shell starts), replacing any admitted before; an empty list admits none.
void admit_service_frame_origins(std::vector<std::string> origins);

// Whether the web view may navigate any of its frames to `uri`: the application's
// own page, the artifact loader, the empty and inline documents a frame starts
// with, the origins of served artifact frames and the admitted service origins. Everything else (a file, the
// loopback host, any other web address, another scheme) is refused: the page's
// policy cannot stop a frame's script from navigating itself, nor a drop or a link
// from navigating the window.
bool frame_navigation_admitted(std::string_view uri);

}  // namespace sv::app
