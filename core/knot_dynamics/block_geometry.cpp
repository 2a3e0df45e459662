// Evaluation of Fourier blocks and their geometry: derivatives, curvature,
// length, bending and mode energies, self-distances, centring.
#include "../knot_dynamics.h"
#include "internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace qel {

using namespace knot_detail;

// ---------------------------------------------------------------------------
// Evaluation and geometry

PointList FourierKnot::evaluate(const FourierBlock &block, const std::vector<double> &s, const Interrupt &interrupt) {
    // Pads to the length of a_x alone, so only as many harmonics are summed as a_x holds, whatever
    // the other five lists hold.
    const PaddedCoeffs p = padded(block, block.a_x.size());
    // Filled point after point, so that the memory of a long result is first
    // touched in the loop that counts the work.
    PointList out;
    out.reserve(s.size());
    // Each point is charged kHarmonicWork per harmonic plus one, so the meter can call the
    // interrupt between points and never inside one.
    WorkMeter meter(interrupt);
    for (std::size_t i = 0; i < s.size(); ++i) {
        meter.add(kHarmonicWork * p.K + 1);
        out.push_back(eval_padded(p, s[i]));
    }
    return out;
}

Vec3 FourierKnot::evalPoint(const FourierBlock &block, double s) {
    return eval_padded(padded(block, block.a_x.size()), s);
}

std::array<Vec3, 4> FourierKnot::evaluate_with_derivatives(const FourierBlock &block, double s) {
    // Unlike evaluate, this pads every list to the longest list, so a harmonic present in any
    // coordinate is summed.
    const PaddedCoeffs p = padded(block, max_list_length(block));
    std::array<Vec3, 4> r{};
    for (std::size_t k = 0; k < p.K; ++k) {
        // Entry k holds harmonic k+1, so w starts at 1.
        const double w = static_cast<double>(k + 1);
        const double c = std::cos(w * s);
        const double n = std::sin(w * s);
        for (int d = 0; d < 3; ++d) {
            const double a = p.c[2 * d][k];
            const double b = p.c[2 * d + 1][k];
            r[0][d] += a * c + b * n;
            // These are the successive s-derivatives of a cos(ws) + b sin(ws). Each derivative
            // brings one more factor of w and turns the phase a quarter period.
            r[1][d] += w * (b * c - a * n);
            r[2][d] += -(w * w) * (a * c + b * n);
            r[3][d] += (w * w * w) * (a * n - b * c);
        }
    }
    return r;
}

std::vector<double> FourierKnot::curvature_exact(const FourierBlock &block, const std::vector<double> &s, double eps,
                                                 const Interrupt &interrupt) {
    const PaddedCoeffs p = padded(block, max_list_length(block));
    std::vector<double> out(s.size());
    WorkMeter meter(interrupt);
    for (std::size_t i = 0; i < s.size(); ++i) {
        meter.add(kHarmonicWork * p.K + 1);
        Vec3 d1, d2;
        first_two_derivatives(p, s[i], d1, d2);
        // The speed is floored at eps so that a point where r' vanishes gives a finite value. For
        // a circle of radius R (a_x = b_y = R), |r' x r''| = R^2 and |r'| = R, giving 1/R.
        const double v = std::max(eps, norm(d1));
        out[i] = norm(cross(d1, d2)) / (v * v * v);
    }
    return out;
}

double FourierKnot::length_exact(const FourierBlock &block, int nsamples, const Interrupt &interrupt) {
    WorkMeter meter(interrupt);
    // At least 16 samples are used, whatever nsamples asks for.
    return length_sum(padded(block, max_list_length(block)), std::max(nsamples, 16), meter);
}

double FourierKnot::bending_energy_exact(const FourierBlock &block, int nsamples, double eps,
                                         const Interrupt &interrupt) {
    WorkMeter meter(interrupt);
    // At least 32 samples are used.
    return bending_sum(padded(block, max_list_length(block)), std::max(nsamples, 32), eps, meter);
}

std::vector<double> FourierKnot::mode_energies(const FourierBlock &block) {
    const PaddedCoeffs p = padded(block, max_list_length(block));
    std::vector<double> out(p.K, 0.0);
    for (std::size_t k = 0; k < p.K; ++k) {
        double e = 0.0;
        // The energy of harmonic k+1 is the sum of the squares of its six coefficients, after
        // padding with zeros.
        for (int d = 0; d < 6; ++d) e += p.c[d][k] * p.c[d][k];
        out[k] = e;
    }
    return out;
}

double FourierKnot::min_self_distance_sampled(const PointList &points, int exclude_window,
                                              const Interrupt &interrupt) {
    const std::int64_t N = static_cast<std::int64_t>(points.size());
    // Three points or fewer give 0, as does a window that leaves no pair.
    if (N <= 3) return 0.0;
    // A pair (i, j) counts when window < j - i < N - window.
    const std::int64_t w = exclude_window;
    // Example: N = 10 and window 2 give lo = 3 and hi = 8, so (0,3) and (0,7) count but (0,8) does
    // not, since it is two steps apart around the loop. A negative window still starts at j - i =
    // 1.
    const std::int64_t lo = std::max<std::int64_t>(w + 1, 1);
    const std::int64_t hi = N - w;  // exclusive bound on j - i
    double best = std::numeric_limits<double>::infinity();
    bool found = false;
    WorkMeter meter(interrupt);
    for (std::int64_t i = 0; i < N; ++i) {
        const std::int64_t j0 = i + lo;
        const std::int64_t j1 = std::min(N, i + hi);
        // Charges the pairs in row i plus one. Rows that the window leaves empty still cost one.
        meter.add(static_cast<std::uint64_t>(std::max<std::int64_t>(j1 - j0, 0)) + 1);
        const Vec3 &a = points[static_cast<std::size_t>(i)];
        for (std::int64_t j = j0; j < j1; ++j) {
            const Vec3 &b = points[static_cast<std::size_t>(j)];
            const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
            const double d2 = dx * dx + dy * dy + dz * dz;
            // Squared distances are compared, and the root is taken once at the end.
            if (d2 < best) best = d2;
            found = true;
        }
    }
    return found ? std::sqrt(best) : 0.0;
}

double FourierKnot::min_self_distance_exactish(const FourierBlock &block, int nsamples, int exclude_window,
                                               const Interrupt &interrupt) {
    WorkMeter meter(interrupt);
    // The samples are taken at no fewer than 64 parameter values. The inner search makes its own
    // WorkMeter from `interrupt` rather than sharing this one.
    return min_self_distance_sampled(sample_end_excluded(block, std::max(nsamples, 64), meter), exclude_window,
                                     interrupt);
}

FourierKnot::GeometricDescriptors FourierKnot::describe_fourier_block(const FourierBlock &block, int nsamples,
                                                                      int exclude_window,
                                                                      const Interrupt &interrupt) {
    // Everything that reads the block does so before the first call of the
    // interrupt, which may run Python code that changes the block.
    GeometricDescriptors g;
    // The mode energies and the padded copy are taken before the meter first runs, since the
    // interrupt may change the block.
    g.mode_energy = mode_energies(block);
    const PaddedCoeffs p = padded(block, max_list_length(block));
    WorkMeter meter(interrupt);
    const std::int64_t n = std::max(nsamples, 64);
    const PointList P = sample_end_excluded(block, n, meter);
    // The integrals use four times as many samples as the points, and at least 512. nsamples = 64
    // gives m = 512, and nsamples = 200 gives m = 800.
    const std::int64_t m = std::max<std::int64_t>(4 * n, 512);
    g.L = length_sum(p, m, meter);
    g.bending_energy = bending_sum(p, m, 1e-12, meter);
    // The same sample list serves both the self-distance and the writhe.
    g.min_self_distance = min_self_distance_sampled(P, exclude_window, interrupt);
    g.writhe = KnotDynamics::compute_writhe(P, interrupt);
    return g;
}

// Passes the points by value to the counting overload with an Interrupt() made from nothing.
PointList FourierKnot::center_points(const PointList &points) { return center_points(points, Interrupt()); }

PointList FourierKnot::center_points(PointList points, const Interrupt &interrupt) {
    // The mean, then each point less the mean, a run of points at a time.
    constexpr std::size_t kRun = 16384;
    constexpr std::uint64_t kPointWork = 2;
    // An empty list is returned as it is, before the mean's division by a count of zero.
    if (points.empty()) return points;
    WorkMeter meter(interrupt);
    const std::size_t n_points = points.size();
    Vec3 sum{0.0, 0.0, 0.0};
    // The sum is made in runs of kRun points, and the meter is charged once per run rather than
    // per point.
    for (std::size_t i0 = 0; i0 < n_points; i0 += kRun) {
        const std::size_t i1 = std::min(n_points, i0 + kRun);
        for (std::size_t i = i0; i < i1; ++i) {
            sum[0] += points[i][0];
            sum[1] += points[i][1];
            sum[2] += points[i][2];
        }
        meter.add(kPointWork * (i1 - i0));
    }
    const double n = static_cast<double>(n_points);
    const Vec3 mean{sum[0] / n, sum[1] / n, sum[2] / n};
    for (std::size_t i0 = 0; i0 < n_points; i0 += kRun) {
        const std::size_t i1 = std::min(n_points, i0 + kRun);
        // Centred in place in the by-value copy, which is then returned.
        for (std::size_t i = i0; i < i1; ++i) points[i] = sub(points[i], mean);
        meter.add(kPointWork * (i1 - i0));
    }
    return points;
}

std::vector<double> FourierKnot::curvature(const PointList &points, double eps) {
    const std::size_t N = points.size();
    std::vector<double> out(N, 0.0);
    // With two points or fewer the neighbours would coincide, so every entry stays zero.
    if (N <= 2) return out;
    for (std::size_t i = 0; i < N; ++i) {
        const Vec3 &prev = points[(i + N - 1) % N];
        const Vec3 &cur = points[i];
        const Vec3 &next = points[(i + 1) % N];
        Vec3 d1, d2;
        for (int d = 0; d < 3; ++d) {
            // Central first difference and second difference at point i, with the indices wrapping
            // at both ends.
            d1[d] = (next[d] - prev[d]) / 2.0;
            d2[d] = next[d] - 2.0 * cur[d] + prev[d];
        }
        const double s = norm(d1);
        // Here eps is added to the cube of the speed rather than flooring the speed, as
        // curvature_exact does. Points on a straight run have d2 = 0 and get 0.
        out[i] = norm(cross(d1, d2)) / (s * s * s + eps);
    }
    return out;
}

}  // namespace qel
