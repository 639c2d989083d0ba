#pragma once
// The partitioned variant's spectrum products with FMA, for any vector width
// (Ops: the vector type and its load, store, zero, fmadd and fnmadd). Included
// only by files built for an instruction set with FMA; everything here has
// internal linkage, so no copy leaks to other files.
#include "FiirInternal.h"

#include <cstdint>

namespace {

// out = sum_p x[p] * g[p] on split complex spectra, two partitions per pass
// over `out` so that it is loaded and stored half as often.
template <class Ops>
inline void MultiplySpectra(const float* const* x, const float* const* g, uint32_t count, uint32_t bins,
                            float* out, bool accumulate) {
  using V = typename Ops::Vector;
  constexpr uint32_t lanes = Ops::kLanes;
  float* outIm = out + bins;
  for (uint32_t b = 0; !accumulate && b < bins; b += lanes) {
    Ops::Store(out + b, Ops::Zero());
    Ops::Store(outIm + b, Ops::Zero());
  }
  uint32_t p = 0;
  for (; p + 2 <= count; p += 2) {
    const float *x0 = x[p], *g0 = g[p], *x1 = x[p + 1], *g1 = g[p + 1];
    for (uint32_t b = 0; b < bins; b += lanes) {
      const V xr0 = Ops::Load(x0 + b), xi0 = Ops::Load(x0 + bins + b);
      const V gr0 = Ops::Load(g0 + b), gi0 = Ops::Load(g0 + bins + b);
      const V xr1 = Ops::Load(x1 + b), xi1 = Ops::Load(x1 + bins + b);
      const V gr1 = Ops::Load(g1 + b), gi1 = Ops::Load(g1 + bins + b);
      V re = Ops::Load(out + b), im = Ops::Load(outIm + b);
      re = Ops::Fmadd(xr0, gr0, re);
      im = Ops::Fmadd(xr0, gi0, im);
      re = Ops::Fnmadd(xi0, gi0, re);
      im = Ops::Fmadd(xi0, gr0, im);
      re = Ops::Fmadd(xr1, gr1, re);
      im = Ops::Fmadd(xr1, gi1, im);
      re = Ops::Fnmadd(xi1, gi1, re);
      im = Ops::Fmadd(xi1, gr1, im);
      Ops::Store(out + b, re);
      Ops::Store(outIm + b, im);
    }
  }
  for (; p < count; ++p) {
    const float *x0 = x[p], *g0 = g[p];
    for (uint32_t b = 0; b < bins; b += lanes) {
      const V xr = Ops::Load(x0 + b), xi = Ops::Load(x0 + bins + b);
      const V gr = Ops::Load(g0 + b), gi = Ops::Load(g0 + bins + b);
      Ops::Store(out + b, Ops::Fnmadd(xi, gi, Ops::Fmadd(xr, gr, Ops::Load(out + b))));
      Ops::Store(outIm + b, Ops::Fmadd(xi, gr, Ops::Fmadd(xr, gi, Ops::Load(outIm + b))));
    }
  }
}

}  // namespace
