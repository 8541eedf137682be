/*
 * Reads image headers and turns source images into JPEG thumbnails kept in a disk cache.
 * run_thumbnail_job drives the path: it waits for its permits, checks the source, looks for a
 * cache entry, and otherwise has decode_thumbnail_source write a temporary file and store it. The
 * source is compared with the expected observation before the lookup and again before a result is
 * accepted, so a file that changes meanwhile does not get a thumbnail under its old fingerprint.
 * Permits stay held until the job returns.
 */
#include "facet_media/thumbnail.hpp"

#include "facet_media/image.hpp"
#include "facet_media/observe.hpp"
#include "facet_media/resize.hpp"
#include "platform/fs.hpp"

namespace sv::facet_media {

namespace {

struct OpenImage {
  platform::Fd fd;
  uint64_t size = 0;
};

// The size comes from the open descriptor rather than the path, so it belongs to the same file the
// decoder will read, even if the path is replaced meanwhile.
MediaResult<OpenImage> open_image(platform::Env& env, const SourcePath& source) {
  auto fd = open_source(env, source);
  if (!fd) return code(kIoFailed);
  auto st = env.fstat(fd->get());
  if (!st) return code(kIoFailed);
  return OpenImage{std::move(*fd), st->size};
}

// Applies the image budget to the header alone, so an oversized picture is refused before its
// pixels are decoded.
MediaResult<ImageHeader> checked_header(ImageFormat f, const Input& in, const Checkpoint& cp) {
  auto h = read_image_header(f, in, cp);
  if (!h) return h;
  SV_TRY(check_image_budget(*h));
  return h;
}

MediaResult<ImageFormat> format_for(std::string_view mime) {
  if (mime == "image/avif") return ImageFormat::Avif;
  return image_format_for_mime(mime);
}

}  // namespace

// Reports the sides as displayed: a stored 4000 by 3000 image whose orientation swaps sides gives
// 3000 by 4000. The limit is a duration given to a new Checkpoint, so a probe and a later decode
// each have their own allowance.
MediaResult<ProbedImage> probe_image_with_budget(platform::Env& env, const SourcePath& source, std::string_view mime,
                                                 const std::atomic<bool>& cancel, Deadline limit) {
  Checkpoint cp(&cancel, limit);
  if (const char* c = cp.check()) return code(c);
  auto fmt = format_for(mime);
  if (!fmt) return fail(std::move(fmt).error());
  auto img = open_image(env, source);
  if (!img) return fail(std::move(img).error());
  Input in{env, img->fd.get(), img->size};
  auto h = checked_header(*fmt, in, cp);
  if (!h) return fail(std::move(h).error());
  ProbedImage p;
  p.orientation = h->orientation;
  p.width = swaps_sides(h->orientation) ? h->height : h->width;
  p.height = swaps_sides(h->orientation) ? h->width : h->height;
  if (const char* c = cp.check()) return code(c);
  return p;
}

MediaResult<FacetMediaProbeResult> probe_image(platform::Env& env, const SourcePath& source, std::string_view mime,
                                               const std::atomic<bool>& cancel, Deadline limit) {
  auto p = probe_image_with_budget(env, source, mime, cancel, limit);
  if (!p) return fail(std::move(p).error());
  FacetMediaProbeResult r;
  r.width = p->width;
  r.height = p->height;
  r.orientation = p->orientation;
  return r;
}

MediaResult<ThumbnailSize> decode_and_resize_thumbnail(platform::Env& env, const SourcePath& source,
                                                       const std::string& out_path, std::string_view mime,
                                                       uint32_t target, const std::atomic<bool>& cancel,
                                                       Deadline limit) {
  Checkpoint cp(&cancel, limit);
  if (const char* c = cp.check()) return code(c);
  // Refused before the source is opened; a target of 0 would leave no square to fit the image
  // into.
  if (target < 1 || target > kMaxThumbnailTarget) return code(kDecodeFailed);
  auto fmt = format_for(mime);
  if (!fmt) return fail(std::move(fmt).error());
  auto img = open_image(env, source);
  if (!img) return fail(std::move(img).error());
  Input in{env, img->fd.get(), img->size};
  auto h = checked_header(*fmt, in, cp);
  if (!h) return fail(std::move(h).error());
  // The size is chosen on the displayed image; the stored image is resized to the
  // matching sides and turned afterwards (the same pixels, a fraction of the memory).
  bool swap = swaps_sides(h->orientation);
  uint32_t dw = swap ? h->height : h->width, dh = swap ? h->width : h->height;
  FitSize fit = fit_into_square(dw, dh, target);
  // Turns the fit back to stored sides: if the displayed image fits as 768 by 1024 and the
  // orientation swaps, the sink is 1024 by 768.
  uint32_t sw = swap ? fit.height : fit.width, sh = swap ? fit.width : fit.height;
  ResizeSink sink(sw, sh);
  SV_TRY(decode_image(*fmt, in, cp, *h, sw, sh, sink));
  // The pixels are in memory from here on, so the source need not stay open during encoding.
  img->fd.reset();
  auto pixels = sink.finish();
  if (!pixels) return fail(std::move(pixels).error());
  if (const char* c = cp.check()) return code(c);
  Pixels oriented = apply_orientation(*pixels, h->orientation);
  // Checked after turning, since these are the sides the JPEG will have; an empty side is refused
  // as well.
  if (oriented.width < 1 || oriented.width > target || oriented.height < 1 || oriented.height > target) {
    return code(kDecodeFailed);
  }
  // Creation comes before the cleanup guard exists, so when the name is already taken the function
  // returns without deleting a file it did not create.
  auto out = platform::create_exclusive(env, out_path, 0600);
  if (!out) return code(kCacheUnavailable);
  // Unlinks the output on every return until keep is set, which covers an encoder failure as well
  // as a cancel or deadline noticed before or after encoding.
  struct RemoveOnFailure {
    platform::Env& env;
    const std::string& path;
    bool keep = false;
    ~RemoveOnFailure() {
      if (!keep) (void)env.unlink(platform::kCwd, path);
    }
  } cleanup{env, out_path};
  if (const char* c = cp.check()) return code(c);
  if (!encode_jpeg(env, out->get(), oriented.data.data(), oriented.width, oriented.height, oriented.channels, 88)) {
    return code(kDecodeFailed);
  }
  // Closed before success is reported, as the caller goes on to work with the file by its path.
  out->reset();
  if (const char* c = cp.check()) return code(c);
  cleanup.keep = true;
  return ThumbnailSize{oriented.width, oriented.height};
}

// Produces the entry in an order that matters: decode to the temporary path, confirm the source,
// check the size, flush, and only then store. Failures after the decode leave the temporary file
// behind for run_thumbnail_job to remove.
MediaResult<ThumbnailArtifact> decode_thumbnail_source(platform::Env& env, FacetMediaState& state,
                                                       const ThumbnailCacheFolders& g, const std::string& entry_path,
                                                       const ThumbnailJobInput& in, const std::atomic<bool>& cancel,
                                                       const std::string& temp_path, uint64_t budget) {
  auto probed = probe_image_with_budget(env, in.source, in.mime_type, cancel);
  if (!probed) return fail(std::move(probed).error());
  auto size = decode_and_resize_thumbnail(env, in.source, temp_path, in.mime_type, in.target, cancel);
  if (!size) return fail(std::move(size).error());
  if (cancel.load()) return code(kCancelled);
  {
    // A source edited during the decode would otherwise be cached as the picture of the expected
    // version.
    auto same = check_source_unchanged(env, in.source, in.expected);
    if (!same) return fail(std::move(same).error());
  }
  auto st = env.stat(platform::kCwd, temp_path, false);
  if (!st) return code(kDecodeFailed);
  // Both an empty file and one over budget stop here: with a budget of 2097152, a file of 2097153
  // bytes is not stored.
  if (st->size < 1 || st->size > budget) return code(kEntryBudget);
  SV_TRY(flush_file_to_disk(env, temp_path));
  SV_TRY(store_thumbnail_in_cache(env, state, g, in.source, in.expected, temp_path, entry_path, st->size, cancel));
  ThumbnailArtifact a;
  a.entry_path = entry_path;
  a.source_pixel_width = probed->width;
  a.source_pixel_height = probed->height;
  a.encoded_byte_length = st->size;
  a.pixel_width = size->width;
  a.pixel_height = size->height;
  a.disk_hit = false;
  return a;
}

MediaResult<ThumbnailArtifact> run_thumbnail_job(platform::Env& env, FacetMediaState& state,
                                                 const ThumbnailJobInput& in, uint64_t budget,
                                                 const std::atomic<bool>& cancel) {
  if (cancel.load()) return code(kCancelled);
  auto permits = acquire_job_permits(state.shared_gate, state.thumbnail_gate, cancel);
  if (!permits) return fail(std::move(permits).error());
  {
    // The wait for permits can be long, so the source is checked only once the job may run.
    auto same = check_source_unchanged(env, in.source, in.expected);
    if (!same) return fail(std::move(same).error());
  }
  auto g = thumbnail_cache_dir(env, in.vault_root, in.app_data_dir, in.cache_base);
  if (!g) return fail(std::move(g).error());
  SV_TRY(scan_thumbnail_cache(env, state, *g, cancel));
  // The target is part of the key, so each thumbnail size of a source has an entry of its own.
  auto key = thumbnail_cache_key(g->vault_id, in.fingerprint, in.target);
  if (!key) return fail(std::move(key).error());
  std::string entry = entry_path_for(*g, *key);
  SourcePath entry_source{g->vault_folder, platform::file_name(entry)};
  auto st = env.stat(platform::kCwd, entry, true);
  if (st) {
    bool usable = false;
    // Type and size cost one stat and are settled before any header is read.
    if (st->type == platform::FileType::Regular && st->size >= 1 && st->size <= budget) {
      auto cached = probe_image(env, entry_source, "image/jpeg", cancel);
      if (!cached) return fail(std::move(cached).error());
      auto source = probe_image(env, in.source, in.mime_type, cancel);
      if (!source) return fail(std::move(source).error());
      if (cached->width && cached->height && *cached->width <= in.target && *cached->height <= in.target) {
        // Last look at the source before a hit is reported, since both probes took time.
        auto same = check_source_unchanged(env, in.source, in.expected);
        if (!same) return fail(std::move(same).error());
        record_cache_use(state, *g, entry, st->size);
        ThumbnailArtifact a;
        a.entry_path = entry;
        a.source_pixel_width = source->width;
        a.source_pixel_height = source->height;
        a.encoded_byte_length = st->size;
        a.pixel_width = *cached->width;
        a.pixel_height = *cached->height;
        a.disk_hit = true;
        return a;
      }
    }
    if (!usable) {
      // Reached by an entry of the wrong type, size or sides. A directory cannot be removed with
      // unlink, so its tree is removed instead; the new thumbnail needs the name.
      if (st->type == platform::FileType::Directory) (void)platform::remove_tree(env, entry);
      else (void)env.unlink(platform::kCwd, entry);
      forget_cache_entry(state, *g, entry);
    }
  }
  std::string temp = temp_path_for(*g, *key);
  auto made = decode_thumbnail_source(env, state, *g, entry, in, cancel, temp, budget);
  // Covers failures after the decoder has kept its file, such as a changed source or a failed
  // store. If the file is already gone, the failed unlink is ignored.
  if (!made) (void)env.unlink(platform::kCwd, temp);
  return made;
}

// Clearing the lowest set bit leaves 0 only for a single-bit value, so 300 fails. Zero is excluded
// first because __builtin_ctz(0) is undefined. The bit position then sets the range: 64 gives 6
// and fails, 128 gives 7 and passes, 8192 gives 13 and fails.
MediaResult<void> validate_target_pixels(uint32_t x) {
  bool one_bit = x != 0 && (x & (x - 1)) == 0;
  if (!one_bit) return code(kTargetInvalid);
  int tz = __builtin_ctz(x);
  if (tz < 7 || tz > 12) return code(kTargetInvalid);
  return {};
}

}  // namespace sv::facet_media
