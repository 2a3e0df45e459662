// Module definition of _bindings: start-up, the fixed registration order of
// every component and the name directory list_bindings.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>

#include "bindings.h"
#include "fs_path.h"
#include "interrupt_py.h"
#include "kernel_wait_py.h"

namespace {

constexpr const char *kListBindingsDoc = R"(
        Return a dictionary of exported names in this module.

        Args:
          pattern (str|None): optional case-insensitive substring filter.
          include_private (bool): include names beginning with '_' if True.

        Returns:
          dict with keys: 'functions', 'classes', 'attributes', and 'counts'.
        Also sets module __all__ = functions + classes (public names).
        )";

// Lower ASCII letters byte by byte; every other byte (UTF-8 included) stays.
std::string ascii_lower(std::string s) {
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

py::dict list_bindings_impl(const py::module_ &mod, const py::object &pattern, bool include_private) {
    py::object names_obj = mod.attr("__dir__")();
    py::list names = py::isinstance<py::list>(names_obj) ? py::reinterpret_borrow<py::list>(names_obj)
                                                         : py::list(names_obj);
    const bool filtered = !pattern.is_none();
    const std::string needle = filtered ? ascii_lower(py::str(pattern).cast<std::string>()) : std::string();

    py::list functions, classes, attributes;
    for (const py::handle entry : names) {
        const std::string name = py::str(entry).cast<std::string>();
        if (!include_private && !name.empty() && name[0] == '_') continue;
        if (name == "list_bindings") continue;
        if (filtered && !needle.empty() && ascii_lower(name).find(needle) == std::string::npos) continue;
        py::object obj = py::getattr(mod, name.c_str());
        if (PyType_Check(obj.ptr())) {
            classes.append(name);
        } else if (PyCallable_Check(obj.ptr())) {
            functions.append(name);
        } else {
            attributes.append(name);
        }
    }

    py::list all;
    for (const py::handle h : functions) all.append(h);
    for (const py::handle h : classes) all.append(h);
    py::setattr(mod, "__all__", all);

    py::dict counts;
    counts["functions"] = py::len(functions);
    counts["classes"] = py::len(classes);
    counts["attributes"] = py::len(attributes);
    py::dict result;
    result["functions"] = functions;
    result["classes"] = classes;
    result["attributes"] = attributes;
    result["counts"] = counts;
    return result;
}

// Every registered function first refuses to run on a thread whose signal
// handlers have overflowed their nesting (see interrupt_py.h): a handler
// that runs while that error unwinds and calls the module then fails at
// once, before its arguments are converted, as a Python function fails at
// the recursion limit before its first line. A call that took its time
// converting large arguments first would let the next signal come, and the
// next handler nest again, each time.
using FunctionImpl = py::handle (*)(py::detail::function_call &);

std::unordered_map<const py::detail::function_record *, FunctionImpl> &converting_impls() {
    // Filled by the module's one set-up, before any call; never freed.
    static auto *impls = new std::unordered_map<const py::detail::function_record *, FunctionImpl>();
    return *impls;
}

py::handle refusing_impl(py::detail::function_call &call) {
    qel_py::refuse_while_overflowed();
    return converting_impls().at(&call.func)(call);
}

void refuse_first(const py::handle obj) {
    const py::object held = PyObject_TypeCheck(obj.ptr(), &PyStaticMethod_Type) ? py::getattr(obj, "__func__")
                                                                                 : py::reinterpret_borrow<py::object>(obj);
    const py::handle fn = py::detail::get_function(held);
    if (!fn || !PyCFunction_Check(fn.ptr())) return;
    PyObject *self = PyCFunction_GET_SELF(fn.ptr());
    if (self == nullptr) return;
    for (py::detail::function_record *rec = py::detail::function_record_ptr_from_PyObject(self); rec != nullptr;
         rec = rec->next) {
        if (rec->impl == refusing_impl || rec->impl == nullptr) continue;
        // Keyed by address: an entry left by a record freed since then must
        // not stand for the record now at its address.
        converting_impls()[rec] = rec->impl;
        rec->impl = refusing_impl;
    }
}

// The module's functions and the methods of its classes.
void refuse_calls_while_overflowed(const py::module_ &m) {
    for (const auto item : py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()))) {
        if (PyType_Check(item.second.ptr())) {
            PyObject *dict = reinterpret_cast<PyTypeObject *>(item.second.ptr())->tp_dict;
            for (const auto member : py::reinterpret_borrow<py::dict>(dict)) refuse_first(member.second);
        } else {
            refuse_first(item.second);
        }
    }
}

// The exec step's work, which runs at most once per process. The binding
// library's cache of completed modules already returns the same module, with
// nothing registered again, when the module is imported again after its
// removal from sys.modules. Any other second run (the same file loaded under
// another name, an exec step after one that failed, an interpreter made anew
// in an embedding process) is refused: it would register the classes again
// and save the dispatchers of the nesting guard a second time.
void set_up_module(py::module_ &m) {
    static bool started = false;
    if (started) {
        throw py::import_error("_bindings: the module's set-up runs once per process, and it has already run");
    }
    started = true;

    // The binding library sets its NumPy interface up once, on first use,
    // and that set-up runs Python code (NumPy's import and version check).
    // Made on a call, a signal handler could run inside it and call the
    // module again, and that call would wait forever on the unfinished
    // set-up. Done here, before any name exists, nothing can re-enter it.
    // Where NumPy cannot be imported now, the module still loads, and its
    // array calls fail as NumPy's import does.
    try {
        (void)py::dtype::of<double>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }

    m.doc() = "QEL Core Bindings (backwards compatibility alias)";
    qel_py::register_fs_message_translator();
    qel_py::install_kernel_wait_hooks();

    bind_ab_initio(m);
    bind_biot_savart(m);
    bind_fluid_dynamics(m);
    bind_field_kernels(m);
    bind_field_ops(m);
    bind_knot(m);
    bind_frenet_helicity(m);
    bind_magnus_integrator(m);
    bind_timefield(m);
    bind_hyperbolic_volume(m);
    bind_radiation_flow(m);
    bind_swirl_field(m);
    bind_thermo_dynamics(m);
    bind_time_evolution(m);
    bind_vortex_ring(m);
    bind_vorticity_dynamics(m);
    bind_qel_gravity(m);
    bind_qel_integrator(m);
    bind_extensions(m);

    // The directory keeps the module alive for as long as the function lives.
    py::module_ self = m;
    m.def(
        "list_bindings",
        [self](const py::object &pattern, bool include_private) {
            return list_bindings_impl(self, pattern, include_private);
        },
        py::arg("pattern") = py::none(), py::arg("include_private") = false, kListBindingsDoc);

    refuse_calls_while_overflowed(m);
}

}  // namespace

// The module's entry point. The entry point that PYBIND11_MODULE defines
// first makes the binding library's shared state ready, and in a
// sub-interpreter that step never returns: it takes the interpreter lock
// through PyGILState_Ensure, which knows only the thread's state in the main
// interpreter, and so waits for the lock that the importing thread already
// holds. NumPy's C interface and this module's own static state (the saved
// dispatchers above, the interrupt) are not made per interpreter either. So
// PyInit__bindings refuses any interpreter but the main one before anything
// else runs, then hands over to the binding library's entry point, defined
// here under a name of its own and not exported.
#pragma push_macro("PYBIND11_EXPORT")
#undef PYBIND11_EXPORT
#define PYBIND11_EXPORT
#define PyInit__bindings pybind11_entry__bindings
PYBIND11_MODULE(_bindings, m) { set_up_module(m); }
#undef PyInit__bindings
#pragma pop_macro("PYBIND11_EXPORT")

extern "C" PYBIND11_EXPORT PyObject *PyInit__bindings() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "_bindings runs in the main interpreter only, not in a sub-interpreter");
        return nullptr;
    }
    return pybind11_entry__bindings();
}
