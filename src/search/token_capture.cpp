#include "search/token_capture.hpp"

namespace sv::search {

namespace {
thread_local DocTerms* g_capture = nullptr;
}  // namespace

DocTerms* active_capture() { return g_capture; }

TokenCapture::TokenCapture(DocTerms& into) : previous_(g_capture) { g_capture = &into; }

TokenCapture::~TokenCapture() { g_capture = previous_; }

}  // namespace sv::search
