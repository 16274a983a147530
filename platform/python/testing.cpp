// The extension sinusfit._testing, built with the tests only: what the Python tests look at in
// the host and the runtime, kept out of the package's own extension.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

#include "platform/host/mexhost.h"
#include "platform/python/testing_api.h"

namespace py = pybind11;

PYBIND11_MODULE(_testing, m) {
  m.doc() = "What the tests of the sinusfit package look at (built with the tests only).";
  py::capsule capsule = py::module_::import("sinusfit._host").attr("_testing_api");
  const auto* api = static_cast<const sinusfit_python::TestingApi*>(
      PyCapsule_GetPointer(capsule.ptr(), sinusfit_python::testingApiName));
  if (!api) throw py::error_already_set();
  if (api->version != sinusfit_python::testingApiVersion) {
    throw py::import_error("sinusfit._testing does not match sinusfit._host");
  }
  m.def(
      "live_arrays",
      [] {
        py::gil_scoped_release nogil;
        return mexhost::liveArrays();
      },
      "Arrays alive in the runtime right now.");
  m.def(
      "holders",
      [api](py::handle path) {
        PyObject* bytes = nullptr;
        if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw py::error_already_set();
        std::string p = py::reinterpret_steal<py::bytes>(bytes);
        py::gil_scoped_release nogil;
        return api->holders(p.c_str());
      },
      py::arg("path"), "How many holders share the load of a module file (0: not loaded).");
}
