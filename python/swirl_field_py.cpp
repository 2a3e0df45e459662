// Python face of the 2-D swirl force field.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <array>
#include <cstddef>
#include <vector>

#include "bindings.h"
#include "interrupt_py.h"
#include "list_convert.h"
#include "swirl_field.h"

namespace {

using Field = std::vector<std::array<float, 2>>;

// The field as a list of [Fx, Fy] lists (what the binding library makes of
// it, with the same annotation), with a check for pending signals between
// blocks of entries: a field of millions of samples takes seconds to
// convert. The list and its entries stay out of the collector's sight until
// every entry is set (see build_untracked_list).
py::typing::List<std::array<float, 2>> field_as_list(const Field &field) {
    py::list out = qel_py::build_list(field.size(), [&](std::size_t c) {
        return qel_py::new_small_list<2>(field[c].data(),
                                         [](float v) { return PyFloat_FromDouble(static_cast<double>(v)); });
    });
    return py::reinterpret_steal<py::typing::List<std::array<float, 2>>>(out.release());
}

}  // namespace

void bind_swirl_field(py::module_ &m) {
    m.def(
        "compute_swirl_field",
        [](int res, float time) {
            return field_as_list(qel::compute_swirl_field(res, time, qel_py::signal_interrupt()));
        },
        py::arg("res"), py::arg("time"), "\n\t\t\t\tCompute 2D swirl force field at a given resolution and time.\n\t\t\t");
}
