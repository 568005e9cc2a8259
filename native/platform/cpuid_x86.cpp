// The processor's feature leaves, read with the compiler's cpuid builtins: the
// same on every system this host builds for.
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstring>

#include "platform/sysinfo.h"

namespace velmora::platform {

CpuidLeaves read_cpuid() {
  CpuidLeaves c;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, cx = 0, d = 0;
  c.max_basic = __get_cpuid_max(0, nullptr);
  if (c.max_basic == 0) return c;
  c.present = true;
  __cpuid_count(1, 0, a, b, cx, d);
  c.leaf1_ecx = cx;
  c.leaf1_edx = d;
  if (c.max_basic >= 7) {
    __cpuid_count(7, 0, a, b, cx, d);
    c.leaf7_ebx = b;
    c.leaf7_ecx = cx;
    c.leaf7_edx = d;
    if (a >= 1) {
      unsigned a1 = 0, b1 = 0, c1 = 0, d1 = 0;
      __cpuid_count(7, 1, a1, b1, c1, d1);
      c.leaf7_1_eax = a1;
    }
  }
  // xgetbv faults unless the OS turned it on (OSXSAVE, leaf 1 ecx bit 27).
  if ((c.leaf1_ecx & (1u << 27)) != 0) {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    c.xcr0 = (static_cast<std::uint64_t>(hi) << 32) | lo;
  }
  c.max_extended = __get_cpuid_max(0x80000000u, nullptr);
  if (c.max_extended > 0x80000003u) {
    for (unsigned i = 0; i < 3; ++i) {
      unsigned r[4] = {};
      __cpuid(0x80000002u + i, r[0], r[1], r[2], r[3]);
      std::memcpy(c.brand.data() + 16 * i, r, 16);
    }
  }
#endif
  return c;
}

}  // namespace velmora::platform
