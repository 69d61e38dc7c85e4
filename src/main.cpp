// vq_base_data_cbase: model-class hooks for the ERP's ORM, kept as fixed Python
// statement blocks and run in a namespace dict built from each call's argument.
#include <Python.h>

// C API functions that pybind11 calls on the Python built for and that another
// Python lacks. As weak references the loader binds them to null there instead
// of refusing the binary, so that the entry point runs and its version gate
// names both versions; nothing calls them before the gate has passed.
#if PY_VERSION_HEX >= 0x030D0000
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyDict_GetItemStringRef
#pragma weak PyObject_VisitManagedDict
#pragma weak PyObject_ClearManagedDict
#else
#pragma weak _PyThreadState_UncheckedGet  // gone in 3.13
#endif

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <string>

namespace py = pybind11;

namespace {

// Wraps MetaModel.__new__. `_old_new` is read from the namespace at every class
// creation, so a later patch chains onto this one instead of replacing it.
const char patch_block[] = R"(
        _old_new = MetaModel.__new__

        def _new(cls, name, bases, attrs):
            if attrs.get('dynamic_init_fields', None) is not None:
                attrs['dynamic_init_fields'](attrs)
            new_class = _old_new(cls, name, bases, attrs)
            if attrs.get('dynamic_init_method', None) is not None:
                attrs['dynamic_init_method'](new_class, attrs)
            return new_class

        MetaModel.__new__ = _new
    )";

const char fields_block[] = R"(

        number = fields.Char(string='编码', readonly=True, copy=False)
        attrs['number'] = number
        name = fields.Char(string='名称', required=True)
        attrs['name'] = name
    )";

// `cls` is looked up when create runs, not when it is defined.
const char create_block[] = R"(

        @api.model
        def create(self, vals):
            if not vals.get('number'):
                vals['number'] = self.env['ir.sequence'].next_by_code('yv.bill.type') or '/'
            return super(cls, self).create(vals)

        setattr(cls, 'create', create)
    )";

// The currentmodule line ends in a space; the literal is split there so that
// no editor can strip it.
const char module_doc[] = R"(
        vq_base_data_cbase module
        -----------------------
        .. currentmodule:: )" R"(
        .. autosummary::
           :toctree: _generate
           patch_meta_model
           setup_demo_fields
           setup_demo_methods
    )";

// The import machinery itself, not the calling frame's __import__ (which a
// restricted __builtins__ may lack).
py::object import_module(const char *name) {
    auto m = py::reinterpret_steal<py::object>(PyImport_ImportModuleLevel(name, nullptr, nullptr, nullptr, 0));
    if (!m) {
        throw py::error_already_set();
    }
    return m;
}

// Runs a block as py::exec would (dedent when it starts with a newline, a
// coding line in front, file input with `ns` as globals and locals, "<string>"
// as the file name, the "exec" audit event, `__builtins__` added when missing),
// but through compile and eval instead of PyRun_String: that one marks a
// KeyboardInterrupt leaving the block as unhandled for the whole process, which
// then exits as killed by SIGINT even when the caller caught it.
template <std::size_t N>
void run_block(const char (&block)[N], const py::dict &ns) {
    py::str text = block[0] == '\n' ? py::str(import_module("textwrap").attr("dedent")(block))
                                    : py::str(block);
    std::string source = "# -*- coding: utf-8 -*-\n" + static_cast<std::string>(text);
    auto code = py::reinterpret_steal<py::object>(Py_CompileString(source.c_str(), "<string>", Py_file_input));
    if (!code || PySys_Audit("exec", "O", code.ptr()) < 0) {
        throw py::error_already_set();
    }
    // The interpreter's own builtins, as PyRun_String adds them: the calling
    // frame's may be a restricted dict without setattr or super.
    if (!ns.contains("__builtins__")) {
        ns["__builtins__"] = import_module("builtins").attr("__dict__");
    }
    auto result = py::reinterpret_steal<py::object>(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
    if (!result) {
        throw py::error_already_set();
    }
}

py::none patch_meta_model(py::object obj) {
    py::dict ns;  // throws "Could not allocate dict object!" on failure
    ns["MetaModel"] = obj["MetaModel"];
    run_block(patch_block, ns);
    return py::none();
}

// A dict (or dict subclass) is the namespace itself; anything else goes through dict().
py::none setup_demo_fields(py::object obj) {
    py::dict ns(std::move(obj));
    run_block(fields_block, ns);
    return py::none();
}

py::none setup_demo_methods(py::object obj) {
    py::dict ns(std::move(obj));
    run_block(create_block, ns);
    return py::none();
}

void fill_module(py::module_ &m) {
    m.doc() = py::str(module_doc);
    m.def("patch_meta_model", &patch_meta_model, R"(
        patch_meta_model
    )");
    m.def("setup_demo_fields", &setup_demo_fields, R"(
        setup demo fields
    )");
    m.def("setup_demo_methods", &setup_demo_methods, R"(
        setup demo methods
    )");
    m.attr("__version__") = py::str(VQ_VERSION);
}

// CPython keeps the definition of the first successful import, with the saved
// copy of its namespace, for the life of the process. The same binary loaded
// under another path runs the entry point again; that run gets a definition of
// its own (never freed, as CPython keeps it too), since re-initialising the
// first one would give its saved copy to the second path and free it twice at
// exit.
py::module_::module_def first_module_def;
bool first_module_def_taken = false;

#define VQ_STRINGIFY(x) #x
#define VQ_VERSION_OF(major, minor) VQ_STRINGIFY(major) "." VQ_STRINGIFY(minor)
// The Python whose headers this binary was compiled against, e.g. "3.12".
constexpr char built_for[] = VQ_VERSION_OF(PY_MAJOR_VERSION, PY_MINOR_VERSION);

bool interpreter_is_compatible(const char *version) {
    // The version must be followed by a non-digit (or the end), so that a build
    // for 3.1 would refuse 3.10 and one for 3.11 refuses 3.110.
    constexpr std::size_t n = sizeof built_for - 1;
    return std::strncmp(version, built_for, n) == 0 && !(version[n] >= '0' && version[n] <= '9');
}

}  // namespace

// Written out instead of PYBIND11_MODULE: that macro runs internals set-up and
// module creation outside its try block, so a failure there terminates the
// process. Here every failure becomes a Python exception and a null return.
extern "C" PYBIND11_EXPORT PyObject *PyInit_vq_base_data_cbase() {
    const char *runtime = Py_GetVersion();
    if (!interpreter_is_compatible(runtime)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, "
                     "but the interpreter version is incompatible: %s.",
                     built_for, runtime);
        return nullptr;
    }
    // pybind11's internals set-up takes the GIL through PyGILState_Ensure, which
    // in a sub-interpreter waits forever for the lock its own thread holds.
    // After one import in the main interpreter, sub-interpreters get the module
    // from CPython's saved copy without running this.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "vq_base_data_cbase cannot be initialised in a sub-interpreter: "
                        "import it in the main interpreter first");
        return nullptr;
    }
    try {
        py::detail::get_internals();
        py::module_::module_def *def =
            first_module_def_taken ? new py::module_::module_def() : &first_module_def;
        auto m = py::module_::create_extension_module("vq_base_data_cbase", nullptr, def);
        try {
            fill_module(m);
            // m.def ignores a failed PyModule_AddObject and leaves its error
            // set: returning the module then would be CPython's SystemError.
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            first_module_def_taken = true;
            return m.release().ptr();
        } catch (py::error_already_set &e) {
            py::raise_from(e, PyExc_ImportError, "initialization failed");
            return nullptr;
        }
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}
