/*
 * Maps each byte of an image through a table, row by row with AVX-512 VBMI when build, processor
 * and matrix layouts allow it, and through cv::LUT otherwise.
 */
#include "camera/luma_lookup.h"

#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUILLET_HAS_VBMI_PATH 1
#endif

namespace {

#ifdef QUILLET_HAS_VBMI_PATH
// Each 64 input bytes index the 256-byte table in one step: two two-register
// permutes cover the lower and upper 128 entries, and the top bit of each index
// picks between them.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void LookUpRowVbmi(const uint8_t* src,
                                                                          uint8_t* dst, int n,
                                                                          const uint8_t* table) {
  const __m512i t0 = _mm512_loadu_si512(table);
  const __m512i t1 = _mm512_loadu_si512(table + 64);
  const __m512i t2 = _mm512_loadu_si512(table + 128);
  const __m512i t3 = _mm512_loadu_si512(table + 192);
  int i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i x = _mm512_loadu_si512(src + i);
    // The permute uses only the low seven bits of an index: 200 becomes 72, which in t2 and t3 is
    // table[200]. The blend then drops the lower result, as the top bit is set.
    const __m512i lower = _mm512_permutex2var_epi8(t0, x, t1);
    const __m512i upper = _mm512_permutex2var_epi8(t2, x, t3);
    _mm512_storeu_si512(dst + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lower, upper));
  }
  // The last n % 64 bytes go singly, since a full load or store would run past the row.
  for (; i < n; ++i) dst[i] = table[src[i]];
}

bool HasVbmi() {
  static const bool has = __builtin_cpu_supports("avx512vbmi") &&
                          __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512f");
  return has;
}
#endif

}  // namespace

void LookUpBytes(const cv::Mat& src, const cv::Mat& table, cv::Mat& dst) {
#ifdef QUILLET_HAS_VBMI_PATH
  // The row loop reads all 256 entries through one pointer, so the table must be contiguous.
  const bool fits = src.type() == CV_8UC1 && table.type() == CV_8UC1 && table.total() == 256 &&
                    table.isContinuous();
  if (fits && HasVbmi()) {
    // A separate output keeps src and table intact while they are read, even if dst is the same
    // matrix.
    cv::Mat out(src.size(), CV_8UC1);
    for (int y = 0; y < src.rows; ++y) {
      LookUpRowVbmi(src.ptr<uint8_t>(y), out.ptr<uint8_t>(y), src.cols, table.ptr<uint8_t>());
    }
    dst = out;
    return;
  }
#endif
  cv::LUT(src, table, dst);
}
