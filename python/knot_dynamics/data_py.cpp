// Python faces of the embedded data, ideal lookups, knot loading and vortex
// knot systems (entries 37 to 50 of the knot registration).
#include "knot_py.h"

#include <cstdint>
#include <memory>
#include <tuple>

namespace knot_py {

// Registers Python functions and two classes on m. The functions that parse, evaluate or load are
// handed signal_interrupt(), so a handler's exception (KeyboardInterrupt on Ctrl-C) ends that work
// and reaches the caller. The entries bound through with_interrupt show in Python without the
// interrupt parameter.
void bind_data(py::module_ &m) {
    // 37 get_embedded_ideal_files
    m.def("get_embedded_ideal_files", &qel::get_embedded_ideal_files,
          "Return embedded ideal*.txt resources as {relative_name: content}.");

    // 38 load_embedded_ideal_text
    m.def(
        "load_embedded_ideal_text", [](const FileName &name) { return qel::load_embedded_ideal_text(name.text); },
        py::arg("name") = "ideal.txt",
        "Load embedded ideal text resource from library (basename fallback supported).");

    // 39 parse_embedded_ideal_txt
    m.def(
        "parse_embedded_ideal_txt",
        [](const FileName &name) {
            // Taking signal_interrupt() raises RecursionError on a thread that has met the handler
            // nesting bound, before any parsing. Off the main thread the parse gets the empty
            // interrupt, so no handler runs during it.
            return FourierKnot::parse_ideal_txt_from_string(qel::load_embedded_ideal_text(name.text),
                                                            signal_interrupt());
        },
        py::arg("name") = "ideal.txt", "Parse embedded ideal*.txt resource into AB blocks.");

    // 40 parse_embedded_ideal_ab_by_id
    m.def(
        "parse_embedded_ideal_ab_by_id",
        [](const std::string &ab_id, const FileName &name) {
            // name.text picks the embedded resource and ab_id picks the block within it. The
            // lookup and parse happen in the core, with the same interrupt rules as the entry
            // above.
            return FourierKnot::parse_ideal_ab_by_id_from_embedded(ab_id, name.text, signal_interrupt());
        },
        py::arg("ab_id"), py::arg("name") = "ideal.txt",
        "Parse a single AB block by Id from an embedded ideal*.txt resource.");

    // 41 parse_ideal_ab_by_id_from_string
    m.def("parse_ideal_ab_by_id_from_string", with_interrupt<&FourierKnot::parse_ideal_ab_by_id_from_string>(),
          py::arg("content"), py::arg("ab_id"), "Parse a single AB block by Id from ideal.txt-style content string.");

    // 42 format_ideal_ab_header
    // The id and Conway code come back as the fields give them.
    m.def(
        "format_ideal_ab_header",
        [](const FourierKnot::IdealABBlock &ab) { return FileText{FourierKnot::format_ideal_ab_header(ab)}; },
        py::arg("ab"),
          "Format AB metadata as: AB Id=\"...\" Conway=\"...\" L=\"...\" D=\"...\" n=\"...\"");

    // 43 get_embedded_knot_files
    m.def("get_embedded_knot_files", &qel::get_embedded_knot_files,
          "Return embedded .fseries resources as {knot_id: file_content}.");

    // 44 parse_fseries_from_string
    m.def("parse_fseries_from_string", with_interrupt<&FourierKnot::parse_fseries_from_string>(), py::arg("content"),
          "Parse .fseries content string into Fourier blocks.");

    // 45 load_embedded_knot_block
    m.def(
        "load_embedded_knot_block",
        [](const FileName &name) {
            // This reference points into name, which lives for the whole call, so it stays valid
            // through the parse.
            const std::string &knot_id = name.text;
            // A map of its own for this call: nothing is kept between calls.
            const qel::EmbeddedFileMap files = qel::get_embedded_knot_files();
            // An id that is not among the embedded files ends the call here. The runtime_error
            // reaches Python as RuntimeError, with the id in its message.
            const auto it = files.find(knot_id);
            if (it == files.end()) throw std::runtime_error("Embedded knot id not found: " + knot_id);
            // Only the content of the matching file is parsed. A handler that raises during the
            // parse ends the call before any block is chosen.
            std::vector<FourierBlock> blocks = FourierKnot::parse_fseries_from_string(it->second, signal_interrupt());
            // A negative index, as for content that gives no block, raises below. Any other index
            // lies within blocks.
            const int best = FourierKnot::index_of_largest_block(blocks);
            if (best < 0) throw std::runtime_error("No Fourier block found in embedded knot: " + knot_id);
            // The lambda returns a FourierBlock by value, so the chosen block is copied out before
            // blocks is destroyed.
            return blocks[static_cast<std::size_t>(best)];
        },
        py::arg("knot_id"), "Load embedded knot by id and return its largest Fourier block.");

    // 46 evaluate_ideal_component
    m.def(
        "evaluate_ideal_component",
        [](const ComponentCopy &component, const CArray &s) {
            // Evaluation reads component.value, the value held by the ComponentCopy argument, and
            // not the caller's object. The resulting points become an (N, 3) array.
            return points_as_array(
                FourierKnot::evaluate_ideal_component(component.value, s_of(s), signal_interrupt()));
        },
        py::arg("component"), py::arg("s"), "Evaluate a single ideal AB component (includes I=0 offset).");

    // 47 evaluate_ideal_ab_components. The evaluation polls for signals
    // between components, and a handler may change or empty the caller's
    // list of components meanwhile: it runs on the record's copy.
    m.def(
        "evaluate_ideal_ab_components",
        [](const IdealBlockCopy &ab, const CArray &s) {
            // comps is built from ab.value, the copy, before any array is made. The arrays are
            // made only after the evaluation and its polls are done.
            const std::vector<PointList> comps =
                FourierKnot::evaluate_ideal_ab_components(ab.value, s_of(s), signal_interrupt());
            // The Python list keeps the order of comps, one array per component. An empty comps
            // gives an empty list.
            py::list out;
            for (const PointList &c : comps) out.append(points_as_array(c));
            return out;
        },
        py::arg("ab"), py::arg("s"), "Evaluate all components of an ideal AB block.");

    // 48 LoadedKnot
    py::class_<FourierKnot::LoadedKnot>(m, "LoadedKnot")
        .def_property_readonly("name", [](const FourierKnot::LoadedKnot &k) { return FsPath{k.name}; })
        .def_readonly("points", &FourierKnot::LoadedKnot::points)
        .def_readonly("curvature", &FourierKnot::LoadedKnot::curvature)
        .def(
            "get_points_array",
            [](const FourierKnot::LoadedKnot &k) { return points_as_array(k.points); },
            "Get points as NumPy array (N,3)")
        .def(
            "get_curvature_array",
            [](const FourierKnot::LoadedKnot &k) { return values_as_array(k.curvature); },
            "Get curvature as NumPy array (N,)");

    // 49 load_all_knots
    m.def(
        "load_all_knots",
        [](const std::vector<FsPath> &paths, int nsamples) {
            // The core takes plain strings, so each path is passed as its raw bytes (p.bytes) and
            // not as decoded text.
            std::vector<std::string> names;
            names.reserve(paths.size());
            for (const FsPath &p : paths) names.push_back(p.bytes);
            // nsamples goes to the core unchecked here, so any check on its value is left to
            // load_all_knots.
            return FourierKnot::load_all_knots(names, nsamples, signal_interrupt());
        },
        py::arg("paths"), py::arg("nsamples") = 1000, "Load all knots from a list of .fseries file paths.");

    // 50 VortexKnotSystem: the one class held by shared ownership.
    using qel::VortexKnotSystem;
    // The shared_ptr holder lets Python references and C++ owners share one system object, which
    // is freed when the last of them lets go.
    py::class_<VortexKnotSystem, std::shared_ptr<VortexKnotSystem>>(m, "VortexKnotSystem")
        .def(py::init<double>(), py::arg("circulation") = 1.0,
             "Initialize a VortexKnotSystem with optional circulation parameter.")
        .def("initialize_trefoil_knot", with_interrupt<&VortexKnotSystem::initialize_trefoil_knot>(), py::arg("resolution") = 400,
             "Initialize a trefoil knot with given resolution.")
        .def("initialize_figure8_knot", with_interrupt<&VortexKnotSystem::initialize_figure8_knot>(), py::arg("resolution") = 400,
             "Initialize a figure-eight knot with given resolution.")
        .def(
            "initialize_knot_from_name",
            [](VortexKnotSystem &self, const FileName &knot_id, std::uint64_t resolution) {
                // The member changes self, so it runs on the caller's object itself and not on a
                // copy; only the const members bound by with_interrupt run on a copy. knot_id.text
                // is the identifier of the bundled .fseries file.
                self.initialize_knot_from_name(knot_id.text, resolution, signal_interrupt());
            },
            py::arg("knot_id"), py::arg("resolution") = 1000,
            "Initialize any knot from bundled .fseries file by identifier.")
        .def("evolve", with_interrupt<&VortexKnotSystem::evolve>(), py::arg("dt"), py::arg("steps"),
             "Evolve vortex knot using Biot–Savart dynamics.")
        .def("get_positions", &VortexKnotSystem::get_positions, "Get current 3D positions of the knot.")
        .def("get_tangents", &VortexKnotSystem::get_tangents, "Get current tangent vectors of the knot.");
}

}  // namespace knot_py
