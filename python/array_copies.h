#pragma once
// Copies of large NumPy arrays in and out of the calls that poll for signals.
//
// A caller's array is read in one plain copy with no poll inside it, so that
// a handler cannot change it half read; most of the time such a copy takes
// is the system's first touch of the new memory, so that memory is touched
// first, a run at a time with polls between, and only then are the caller's
// bytes read, at memory speed. A handler that runs while the memory is
// touched may reshape the caller's array, change its type or replace its
// buffer: the array is taken again (and checked again) after the last poll,
// and the room fitted to it. A result array is filled a run at a time with
// polls between: no handler can reach it before the call returns.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "array_convert.h"
#include "interrupt_py.h"
#include "vec3.h"

namespace qel_py {

namespace array_copy_detail {

// Doubles between two counts of the work: 128 KiB.
constexpr std::size_t kRun = std::size_t(1) << 14;
// Work of one double touched, written or copied, in the units of the
// interrupt's work count.
constexpr std::uint64_t kDoubleWork = 1;

}  // namespace array_copy_detail

// Grows `v` to n entries a run at a time, counting the work: the new memory
// is first touched between polls.
template <class T>
void grow_with_polls(std::vector<T> &v, std::size_t n, qel::WorkMeter &meter) {
    using namespace array_copy_detail;
    const std::size_t run = std::max<std::size_t>(1, kRun * sizeof(double) / sizeof(T));
    v.reserve(n);
    while (v.size() < n) {
        const std::size_t k = std::min(run, n - v.size());
        v.resize(v.size() + k);
        meter.add(kDoubleWork * k * (sizeof(T) / sizeof(double)));
    }
}

// Touches every page of the n doubles at p, a run at a time, counting the
// work.
inline void touch_with_polls(double *p, std::size_t n, qel::WorkMeter &meter) {
    using namespace array_copy_detail;
    constexpr std::size_t kPage = 4096 / sizeof(double);
    for (std::size_t i0 = 0; i0 < n; i0 += kRun) {
        const std::size_t i1 = std::min(n, i0 + kRun);
        for (std::size_t i = i0; i < i1; i += kPage) p[i] = 0.0;
        meter.add(kDoubleWork * (i1 - i0));
    }
}

// An array argument that a call reads only after it has polled: the object
// the caller passed, and that object converted to a row-major float64 array.
// For an instance of an ndarray subclass the conversion is a view of the
// instance's buffer, which a handler may free or replace
// (`resize(..., refcheck=False)`), so after a poll the array is taken anew
// from the caller's object, never read through that view. It shows in
// signatures as the array it stands for.
struct CallerArray {
    pybind11::object source;
    CArray array;
};

// The caller's array as it is now, cast to a row-major float64 array (the
// same object when it already is one). An array that the conversion made
// anew (a cast, a list) is the call's own, and no handler reaches it.
inline CArray current(const CallerArray &a) {
    const pybind11::handle from = a.array.base().is(a.source) ? pybind11::handle(a.source) : pybind11::handle(a.array);
    CArray now = CArray::ensure(from);
    if (!now) throw pybind11::error_already_set();
    return now;
}

// Rows of an (N, 3) array as a point list (ValueError with the caller's
// message for any other shape): the list's memory touched with polls, then
// the array read in one copy.
inline qel::PointList rows_as_points_polled(const CallerArray &arg, const char *shape_message) {
    const CArray &a = arg.array;
    if (a.ndim() != 2 || a.shape(1) != 3) throw std::invalid_argument(shape_message);
    qel::WorkMeter meter(signal_interrupt());
    qel::PointList out;
    grow_with_polls(out, static_cast<std::size_t>(a.shape(0)), meter);
    // No poll from here to the end of the copy.
    const CArray now = current(arg);
    if (now.ndim() != 2 || now.shape(1) != 3) throw std::invalid_argument(shape_message);
    out.resize(static_cast<std::size_t>(now.shape(0)));
    if (!out.empty()) std::memcpy(out.data(), now.data(), out.size() * sizeof(qel::Vec3));
    return out;
}

// A new (N, 3) float64 array of the points, filled a run at a time with
// polls between.
inline pybind11::array_t<double> points_as_array_polled(const qel::PointList &pts) {
    using namespace array_copy_detail;
    pybind11::array_t<double> out({static_cast<pybind11::ssize_t>(pts.size()), static_cast<pybind11::ssize_t>(3)});
    double *p = out.mutable_data();
    const double *src = pts.empty() ? nullptr : pts.front().data();
    const std::size_t n = 3 * pts.size();
    qel::WorkMeter meter(signal_interrupt());
    for (std::size_t i0 = 0; i0 < n; i0 += kRun) {
        const std::size_t i1 = std::min(n, i0 + kRun);
        std::memcpy(p + i0, src + i0, (i1 - i0) * sizeof(double));
        meter.add(kDoubleWork * (i1 - i0));
    }
    return out;
}

}  // namespace qel_py

namespace pybind11 {
namespace detail {

template <>
struct type_caster<qel_py::CallerArray> {
    PYBIND11_TYPE_CASTER(qel_py::CallerArray, make_caster<qel_py::CArray>::name);
    bool load(handle src, bool convert) {
        make_caster<qel_py::CArray> conv;
        if (!conv.load(src, convert)) return false;
        value.source = reinterpret_borrow<object>(src);
        value.array = cast_op<qel_py::CArray &&>(std::move(conv));
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11
