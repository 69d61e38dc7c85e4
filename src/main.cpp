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

// The names that a call looks up or stores, made and interned by each run of
// the entry point (in the main interpreter, and again after the interpreter is
// restarted in the same process), so that no call makes them, and the blocks'
// own lookups of "MetaModel" and "__builtins__" meet the very key object.
// Never released: a release at exit would come after the interpreter is gone.
// A later run's strings are the same objects while the interpreter lives.
struct Names {
    PyObject *MetaModel, *builtins_key, *builtins, *dict, *textwrap, *dedent, *filename;
};
Names names;

void make_names() {
    const char *const text[] = {"MetaModel", "__builtins__", "builtins", "__dict__", "textwrap", "dedent", "<string>"};
    PyObject *made[sizeof text / sizeof *text];
    for (std::size_t i = 0; i < sizeof text / sizeof *text; ++i) {
        made[i] = PyUnicode_InternFromString(text[i]);
        if (!made[i]) {
            while (i > 0) {
                Py_DECREF(made[--i]);
            }
            throw py::error_already_set();
        }
    }
    names = {made[0], made[1], made[2], made[3], made[4], made[5], made[6]};
}

template <typename T = py::object>
T steal_or_throw(PyObject *o) {
    if (!o) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<T>(o);
}

// The module in sys.modules, imported if missing, by the import machinery itself,
// not the calling frame's __import__ (which a restricted __builtins__ may lack).
py::object import_module(PyObject *name) {
    return steal_or_throw(PyImport_ImportModuleLevelObject(name, nullptr, nullptr, nullptr, 0));
}

// Runs a block as py::exec would (dedent when it starts with a newline, a
// coding line in front, file input with `ns` as globals and locals, "<string>"
// as the file name, the "exec" audit event, `__builtins__` added when missing),
// but through compile and eval instead of PyRun_String: that one marks a
// KeyboardInterrupt leaving the block as unhandled for the whole process, which
// then exits as killed by SIGINT even when the caller caught it.
// textwrap.dedent, the compiler and the builtins are those of the moment of the
// call: nothing made from the block is kept between calls.
template <std::size_t N>
void run_block(const char (&block)[N], const py::dict &ns) {
    auto text = steal_or_throw<py::str>(PyUnicode_FromStringAndSize(block, N - 1));
    if (block[0] == '\n') {
        py::object dedent = steal_or_throw(PyObject_GetAttr(import_module(names.textwrap).ptr(), names.dedent));
        text = py::str(steal_or_throw(PyObject_CallFunctionObjArgs(dedent.ptr(), text.ptr(), nullptr)));
    }
    std::string source = "# -*- coding: utf-8 -*-\n" + static_cast<std::string>(text);
    py::object code = steal_or_throw(Py_CompileStringObject(source.c_str(), names.filename, Py_file_input, nullptr, -1));
    if (PySys_Audit("exec", "O", code.ptr()) < 0) {
        throw py::error_already_set();
    }
    // The interpreter's own builtins, as PyRun_String adds them: the calling
    // frame's may be a restricted dict without setattr or super. Stored through
    // the mapping's own __setitem__, as for a dict subclass the block's names are.
    int has_builtins = PyDict_Contains(ns.ptr(), names.builtins_key);
    if (has_builtins < 0) {
        throw py::error_already_set();
    }
    if (!has_builtins) {
        py::object builtins = steal_or_throw(PyObject_GetAttr(import_module(names.builtins).ptr(), names.dict));
        if (PyObject_SetItem(ns.ptr(), names.builtins_key, builtins.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    steal_or_throw(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
}

py::none patch_meta_model(py::object obj) {
    py::dict ns;  // throws "Could not allocate dict object!" on failure
    py::object meta = steal_or_throw(PyObject_GetItem(obj.ptr(), names.MetaModel));
    if (PyObject_SetItem(ns.ptr(), names.MetaModel, meta.ptr()) < 0) {
        throw py::error_already_set();
    }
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
    make_names();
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
            // pybind11's def() ignores a failed PyModule_AddObject, which leaves
            // its exception set on a module without that function.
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
