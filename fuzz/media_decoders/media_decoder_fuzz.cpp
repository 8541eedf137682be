// One image decoder of the media service on arbitrary bytes: the header probe,
// then, when the budgets allow, a decode into a small thumbnail. Built once per
// format (SV_MEDIA_FORMAT names it). A decoder must never crash, allocate past the
// budgets or run past its deadline, whatever the input.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "facet_media/image.hpp"
#include "facet_media/resize.hpp"

using namespace sv::facet_media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("media-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  auto& env = sv::platform::default_env();
  Input in{env, fd, size};
  Checkpoint cp(nullptr, std::chrono::seconds(5));
  constexpr ImageFormat format = ImageFormat::SV_MEDIA_FORMAT;
  auto h = read_image_header(format, in, cp);
  if (h && check_image_budget(*h).ok()) {
    FitSize fit = fit_into_square(h->width, h->height, 128);
    ResizeSink sink(fit.width, fit.height);
    auto d = decode_image(format, in, cp, *h, fit.width, fit.height, sink);
    if (d) {
      auto px = sink.finish();
      if (px) {
        Pixels turned = apply_orientation(*px, h->orientation);
        if (turned.data.size() != size_t(turned.width) * turned.height * turned.channels) std::abort();
      }
    }
  }
  close(fd);
  return 0;
}
