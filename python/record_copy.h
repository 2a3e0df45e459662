#pragma once
// Record arguments copied as they are converted.
//
// The binding library converts a call's arguments from left to right, and
// an object of a registered class (a Fourier block, an ideal record) arrives
// as a reference to the caller's own object. Converting a later argument
// may run Python code: a list of numbers read with checks for signals
// between runs (load_value_list), an item's __float__ or __index__, NumPy's
// conversion of a list of objects. A handler or method that runs there may
// change the record, and a call that copied it only once its arguments were
// all converted would compute with the changed record. RecordCopy<T> takes
// the copy in the conversion of the record's own argument, before any
// argument after it is converted, so the call computes with the record as
// it was when the call began. It shows in signatures as T.
#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

namespace qel_py {

template <class T>
struct RecordCopy {
    T value;
};

}  // namespace qel_py

namespace pybind11 {
namespace detail {

template <class T>
class type_caster<qel_py::RecordCopy<T>> {
public:
    static constexpr auto name = make_caster<T>::name;

    bool load(handle src, bool convert) {
        make_caster<T> record;
        if (!record.load(src, convert)) return false;
        copy_.reset();
        // A caster that takes None (as no reference) fails when the call
        // is made, as a reference argument does.
        if (!src.is_none()) copy_.emplace(qel_py::RecordCopy<T>{cast_op<const T &>(record)});
        return true;
    }

    template <typename>
    using cast_op_type = qel_py::RecordCopy<T> &;

    operator qel_py::RecordCopy<T> &() {
        if (!copy_) throw reference_cast_error();
        return *copy_;
    }

private:
    std::optional<qel_py::RecordCopy<T>> copy_;
};

}  // namespace detail
}  // namespace pybind11
