// The parts of one call of the module, each timed on its own in a loop in C++.
// It includes the module's source, so that the blocks, the kept names and
// run_block are the module's own; the "before" variants are the steps as the
// module took them until its names were made once at import.
#include "../src/main.cpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Per-iteration nanoseconds of `step`, run `loops` times, with the cyclic
// collector stopped (and run before), as bench.py times its sides.
template <typename F>
double per_iteration(F &&step, long loops) {
    // Garbage left by an earlier step is collected outside the timed span. PyGC_Disable returns
    // the previous state, so a collector that the caller had already turned off stays off
    // afterwards.
    PyGC_Collect();
    int was_enabled = PyGC_Disable();
    auto t0 = clock_type::now();
    for (long i = 0; i < loops; ++i) {
        step();
    }
    // The sum includes the loop and the call through `step`, so very short steps carry that cost
    // too. `loops` must be above zero: 2,000,000 ns over 1000 loops gives 2000.
    double ns = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() / loops;
    if (was_enabled) {
        PyGC_Enable();
    }
    return ns;
}

// Takes a copy because sorting reorders it. An even count gives the upper middle, not a mean: four
// samples yield index 2, the third smallest. The vector must not be empty, so `rounds` has to be
// at least 1.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Builds a new str from `name` on each call, the cost that import_module avoids by taking a
// ready-made one.
py::object import_module_by_c_name(const char *name) {
    return steal_or_throw(PyImport_ImportModuleLevel(name, nullptr, nullptr, nullptr, 0));
}

template <std::size_t N>
py::dict parts_of(const char (&block)[N], bool is_patch, const py::object &make_arg, int rounds, long loops) {
    using step = std::pair<const char *, std::function<void()>>;
    // N counts the literal's terminating null, which must not reach the Python text.
    auto block_str = steal_or_throw<py::str>(PyUnicode_FromStringAndSize(block, N - 1));
    auto dedent = import_module(names.textwrap).attr("dedent");
    py::str dedented = dedent(block_str);
    std::string source = "# -*- coding: utf-8 -*-\n" + static_cast<std::string>(dedented);
    // Compiled once up front, so that "audit event" and "run" can use the code object without
    // paying for compilation.
    py::object code = steal_or_throw(Py_CompileStringObject(source.c_str(), names.filename, Py_file_input, nullptr, -1));
    // The namespace a block runs in: the argument's dict, or for the patch a
    // new dict holding the argument's MetaModel.
    auto fresh_ns = [&]() {
        py::object arg = make_arg();
        if (!is_patch) {
            // A dict passes through without a copy, so the block then writes into the very object
            // that make_arg returned.
            return py::dict(arg);
        }
        py::dict ns;
        ns[py::handle(names.MetaModel)] = arg[py::handle(names.MetaModel)];
        return ns;
    };
    py::object arg = make_arg();  // one for the steps that only read it
    // The lambdas hold references to the locals above, so they must not outlive this call. Their
    // order here is also the order of keys in the result.
    std::vector<step> steps = {
        {"argument", [&] { make_arg(); }},
        {"namespace, fresh", [&] { fresh_ns(); }},
        {"keys, before", [&] {
             // For blocks other than the patch, both "keys" steps time just the creation of an
             // empty dict.
             py::dict ns;
             if (is_patch) {
                 ns["MetaModel"] = arg["MetaModel"];
             }
         }},
        {"keys, now", [&] {
             py::dict ns;
             if (is_patch) {
                 py::object meta = steal_or_throw(PyObject_GetItem(arg.ptr(), names.MetaModel));
                 if (PyObject_SetItem(ns.ptr(), names.MetaModel, meta.ptr()) < 0) {
                     throw py::error_already_set();
                 }
             }
         }},
        {"textwrap.dedent lookup, before", [&] { import_module_by_c_name("textwrap").attr("dedent"); }},
        {"textwrap.dedent lookup, now", [&] {
             steal_or_throw(PyObject_GetAttr(import_module(names.textwrap).ptr(), names.dedent));
         }},
        {"block text to str", [&] { steal_or_throw(PyUnicode_FromStringAndSize(block, N - 1)); }},
        {"dedent", [&] { steal_or_throw(PyObject_CallFunctionObjArgs(dedent.ptr(), block_str.ptr(), nullptr)); }},
        {"str to source bytes", [&] {
             std::string s = "# -*- coding: utf-8 -*-\n" + static_cast<std::string>(dedented);
         }},
        {"file name, before", [&] { steal_or_throw(PyUnicode_DecodeFSDefault("<string>")); }},
        {"compile", [&] {
             steal_or_throw(Py_CompileStringObject(source.c_str(), names.filename, Py_file_input, nullptr, -1));
         }},
        {"audit event", [&] {
             if (PySys_Audit("exec", "O", code.ptr()) < 0) {
                 throw py::error_already_set();
             }
         }},
        {"builtins, before", [&] {
             // The dict starts empty, so the lookup misses each time and the store is part of the
             // timing.
             py::dict ns;
             if (!ns.contains("__builtins__")) {
                 ns["__builtins__"] = import_module_by_c_name("builtins").attr("__dict__");
             }
         }},
        {"builtins, now", [&] {
             py::dict ns;
             int has = PyDict_Contains(ns.ptr(), names.builtins_key);
             if (has < 0) {
                 throw py::error_already_set();
             }
             if (!has) {
                 py::object b = steal_or_throw(PyObject_GetAttr(import_module(names.builtins).ptr(), names.dict));
                 if (PyObject_SetItem(ns.ptr(), names.builtins_key, b.ptr()) < 0) {
                     throw py::error_already_set();
                 }
             }
         }},
        {"empty dict", [&] { py::dict ns; }},
        {"run", [&] {
             // Needs a new namespace per iteration, so its time includes that of "namespace,
             // fresh". The patch block wraps whatever __new__ it finds: if make_arg kept returning
             // one MetaModel, each iteration would add another layer to the chain.
             py::dict ns = fresh_ns();
             ns[py::handle(names.builtins_key)] = import_module(names.builtins).attr(py::handle(names.dict));
             // One dict serves as globals and locals, so that functions defined by the block find
             // its top-level names, as `_new` finds `_old_new`.
             steal_or_throw(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
         }},
        {"run_block (the module's)", [&] { run_block(block, fresh_ns()); }},
    };
    std::vector<std::vector<double>> samples(steps.size());
    // Each round runs every step once, so a slow spell of the machine spreads over the steps
    // instead of falling on one, and the median can discard it.
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            samples[i].push_back(per_iteration(steps[i].second, loops));
        }
    }
    py::dict out;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        out[steps[i].first] = median(samples[i]);
    }
    return out;
}

PyObject *noop_c(PyObject *, PyObject *) { Py_RETURN_NONE; }
// Must have static storage: the function object made from it keeps a pointer to it.
PyMethodDef noop_c_def = {"noop_c", noop_c, METH_O, nullptr};

}  // namespace

PYBIND11_MODULE(glue_parts, m) {
    // Has to come before `parts` is called, because the steps and run_block read `names`, and this
    // binary has its own copy of it.
    make_names();
    m.def("noop", [](py::object) { return py::none(); }, "as the module's functions are bound");
    m.add_object("noop_c", steal_or_throw(PyCFunction_New(&noop_c_def, nullptr)));
    m.def("parts", [](const std::string &which, py::object make_arg, int rounds, long loops) {
        if (which == "patch_meta_model") {
            return parts_of(patch_block, true, make_arg, rounds, loops);
        }
        if (which == "setup_demo_fields") {
            return parts_of(fields_block, false, make_arg, rounds, loops);
        }
        // Any other value of `which` ends up here, with no error for an unknown name.
        return parts_of(create_block, false, make_arg, rounds, loops);
    });
}
