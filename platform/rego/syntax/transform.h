// Rewriting syntax trees: a term transform applied everywhere in a module,
// and moving references by prefix.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "rego/value/ast.h"
#include "utils/ferrors/result.h"

namespace rego {

// Called on each term before its children: a value replaces the term (and its
// children are not visited), nullopt keeps it and descends, an error stops.
using TermTransform = std::function<tarqo::Result<std::optional<Term>>(const Term&)>;

tarqo::Result<Term> TransformTerm(const Term& t, const TermTransform& fn);
tarqo::Result<Body> TransformBody(const Body& b, const TermTransform& fn);
tarqo::Result<Rule> TransformRule(const Rule& r, const TermTransform& fn);
// Everything but the package path and imports, which callers treat apart.
tarqo::Result<Module> TransformModule(const Module& m, const TermTransform& fn);

// One reference move: refs beginning with `from` begin with `to` afterwards.
struct RefMove {
  std::vector<Term> from;
  std::vector<Term> to;
};

// Rewrites every reference of the module that begins with a move's source,
// the package path and import paths included, to begin with its destination.
// A reference whose constant prefix ends before it can be told whether it
// begins with a source (data.a[x] against data.a.b, or data.a alone) fails
// the move.
tarqo::Result<Module> MoveRefs(const Module& m, const std::vector<RefMove>& moves);
// The same, handing back the module itself when no reference of it begins
// with (or is too short to tell against) a move's source.
tarqo::Result<Module> MoveRefs(Module&& m, const std::vector<RefMove>& moves);

// Parses "data.a.b" style text into a RefMove side.
tarqo::Result<std::vector<Term>> ParseRefPath(std::string_view text);

}  // namespace rego
