/*
 * Turns trace events into a report of which rule heads and body expressions were reached. During
 * evaluation Trace stores a key of file, offset and length for evaluated expressions and for the
 * heads of rules that exit; Report later walks the modules and looks up the same keys. The modules
 * given to Report must therefore carry the locations the evaluation used. Both methods take the
 * mutex, since they share the two key sets. JSON renders the finished report.
 */
#include "rego/tester/coverage.h"

#include <charconv>

#include "rego/compiler/plan.h"
#include "rego/value/value_json.h"

namespace rego {

namespace {

// Finds the end by walking the source text: a newline starts the next row at column 1, and other
// bytes, tabs included, advance one column. The five characters of `allow` at 3:1 end at 3:6.
CoverageRange RangeOf(const Location& l) {
  CoverageRange r;
  r.start = {l.Row(), l.Col()};
  int row = l.Row(), col = l.Col();
  for (char c : l.Text()) {
    if (c == '\n') {
      row++;
      col = 1;
    } else {
      col++;
    }
  }
  r.end = {row, col};
  return r;
}

void AddBody(const Body& body, std::vector<const Expr*>* out);

void AddExpr(const Expr& e, std::vector<const Expr*>* out) {
  out->push_back(&e);
  // The body of an `every` is listed expression by expression. Other nested bodies, such as those
  // of comprehensions, count only through the expression that holds them.
  if (e.every) AddBody(e.every->body, out);
}

void AddBody(const Body& body, std::vector<const Expr*>* out) {
  for (const auto& e : body) AddExpr(e, out);
}

// A percentage as Go prints a float64 (shortest form).
Value Percent(double p) {
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back to the same double:
  // 100 gives "100" and 500/7 gives "71.42857142857143".
  auto res = std::to_chars(buf, buf + sizeof buf, p);
  return Value::Number(std::string(buf, res.ptr));
}

Term S(std::string s) { return Term(Value::String(std::move(s))); }

Value RangesValue(const std::vector<CoverageRange>& rs) {
  std::vector<Term> out;
  for (const auto& r : rs) {
    auto pos = [](const CoveragePosition& p) {
      return Term(Value::Object({{S("row"), Term(Value::Int(p.row))}, {S("col"), Term(Value::Int(p.col))}}));
    };
    out.emplace_back(Value::Object({{S("start"), pos(r.start)}, {S("end"), pos(r.end)}}));
  }
  return Value::Array(std::move(out));
}

}  // namespace

void CoverageTracer::Trace(const TraceEvent& e) {
  if (e.op == TraceOp::Eval && e.expr) {
    std::lock_guard<std::mutex> lock(mu_);
    // A set, so an expression evaluated many times is stored once. The file name is copied because
    // the key outlives the event.
    exprs_.emplace(std::string(e.loc.File()), e.loc.Offset(), e.loc.Length());
  } else if (e.op == TraceOp::Exit && e.rule && e.rule->src) {
    const Location& l = e.rule->src->head.loc;
    std::lock_guard<std::mutex> lock(mu_);
    heads_.emplace(std::string(l.File()), l.Offset(), l.Length());
  }
}

CoverageReport CoverageTracer::Report(const std::map<std::string, Module>& modules) const {
  std::lock_guard<std::mutex> lock(mu_);
  CoverageReport rep;
  for (const auto& [name, m] : modules) {
    FileCoverage fc;
    std::set<int> coveredRows, notCoveredRows;
    auto note = [&](const Location& l, bool covered) {
      // Without a valid location there is no range to report and no row to count.
      if (!l.Valid()) return;
      CoverageRange r = RangeOf(l);
      (covered ? fc.covered : fc.notCovered).push_back(r);
      // An item spanning several lines counts on all of its rows.
      for (int row = r.start.row; row <= r.end.row; row++) (covered ? coveredRows : notCoveredRows).insert(row);
    };
    auto key = [](const Location& l) { return Key(std::string(l.File()), l.Offset(), l.Length()); };
    for (const Rule& top : m.rules) {
      // Each else branch has a head and body of its own, so a branch that was not taken shows up
      // as not covered.
      for (const Rule* r = &top; r; r = r->elseRule.get()) {
        note(r->head.loc, heads_.count(key(r->head.loc)) > 0);
        std::vector<const Expr*> exprs;
        AddBody(r->body, &exprs);
        for (const Expr* e : exprs) {
          if (e->generated) continue;
          note(e->loc, exprs_.count(key(e->loc)) > 0);
        }
      }
    }
    // A row with both kinds counts as covered, so no row enters the total twice. The ranges still
    // appear in both lists.
    for (int row : coveredRows) notCoveredRows.erase(row);
    auto byStart = [](const CoverageRange& a, const CoverageRange& b) {
      return std::tie(a.start.row, a.start.col, a.end.row, a.end.col) <
             std::tie(b.start.row, b.start.col, b.end.row, b.end.col);
    };
    std::sort(fc.covered.begin(), fc.covered.end(), byStart);
    std::sort(fc.notCovered.begin(), fc.notCovered.end(), byStart);
    fc.coveredLines = static_cast<int>(coveredRows.size());
    fc.notCoveredLines = static_cast<int>(notCoveredRows.size());
    int total = fc.coveredLines + fc.notCoveredLines;
    // With rows 3, 4 and 5 covered and 8 and 9 not, this is 100 * 3 / 5 = 60. A file with nothing
    // to cover keeps 0 and avoids a division by zero.
    if (total > 0) fc.coverage = 100.0 * fc.coveredLines / total;
    rep.coveredLines += fc.coveredLines;
    rep.notCoveredLines += fc.notCoveredLines;
    rep.files[name] = std::move(fc);
  }
  int total = rep.coveredLines + rep.notCoveredLines;
  // Computed from the summed lines and not as a mean of the files' percentages, so large files
  // weigh more.
  if (total > 0) rep.coverage = 100.0 * rep.coveredLines / total;
  return rep;
}

std::string CoverageReport::JSON() const {
  std::vector<std::pair<Term, Term>> files;
  // The local vector hides the member of the same name, hence this->.
  for (const auto& [name, fc] : this->files) {
    std::vector<std::pair<Term, Term>> items;
    if (!fc.covered.empty()) items.emplace_back(S("covered"), Term(RangesValue(fc.covered)));
    if (!fc.notCovered.empty()) items.emplace_back(S("not_covered"), Term(RangesValue(fc.notCovered)));
    if (fc.coveredLines) items.emplace_back(S("covered_lines"), Term(Value::Int(fc.coveredLines)));
    if (fc.notCoveredLines) items.emplace_back(S("not_covered_lines"), Term(Value::Int(fc.notCoveredLines)));
    if (fc.coverage != 0) items.emplace_back(S("coverage"), Term(Percent(fc.coverage)));
    files.emplace_back(S(name), Term(Value::Object(std::move(items))));
  }
  std::vector<std::pair<Term, Term>> doc;
  doc.emplace_back(S("files"), Term(Value::Object(std::move(files))));
  if (coveredLines) doc.emplace_back(S("covered_lines"), Term(Value::Int(coveredLines)));
  if (notCoveredLines) doc.emplace_back(S("not_covered_lines"), Term(Value::Int(notCoveredLines)));
  if (coverage != 0) doc.emplace_back(S("coverage"), Term(Percent(coverage)));
  JSONOptions o;
  o.indent = 2;
  // Members are written in the order they were added, with row before col.
  o.sortKeys = false;
  return ToJSON(Value::Object(std::move(doc)), o) + "\n";
}

}  // namespace rego
