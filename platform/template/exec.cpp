// Execution: walks a template's tree with an explicit stack of frames (so
// that deep {{template}} recursion cannot exhaust the C++ stack) and
// evaluates pipelines recursively (their depth is bounded by the parser).
// Values flow as Go's reflect.Values do in text/template: a nil held in a map
// or list (Null) becomes "no value" (Missing) at the end of each command.
#include <algorithm>
#include <charconv>
#include <exception>
#include <new>

#include "template/builtins.h"
#include "template/internal.h"
#include "utils/sprintf.h"

namespace tmpl::detail {

namespace {

struct ExecError {
  tarqo::Error err;
};

struct Var {
  std::string_view name;
  Value value;
};

// Something that can be called: a caller's function, a built-in or a method
// of a time or number value.
struct Callable {
  const Want* wants = nullptr;
  const Param* params = nullptr;
  size_t count = 0;
  bool variadic = false;
  Builtin builtin = Builtin::None;
  const Func* func = nullptr;
  const Method* method = nullptr;
  Value receiver;

  Want At(size_t i) const { return wants ? wants[i] : static_cast<Want>(params[i]); }
};

bool IsHexInt(std::string_view s) {
  return s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && s.find_first_of("pP") == std::string_view::npos;
}

class State {
 public:
  // An execution started by a function that another execution called (a
  // template rendering a partial) counts its steps in that one's budget too.
  // Only an execution of its own charges a shared budget: one that a
  // function starts counts in its caller's.
  State(const Common& common, std::string_view name, State* parent, Budget* budget)
      : common_(common), limits_(common.limits), tmplName_(name), parent_(parent), budget_(parent ? nullptr : budget) {}

  // Whether a function may make a text of n bytes: within the output bound,
  // and with room in the step budgets for the steps it will be charged.
  tarqo::Error Room(uint64_t n) const {
    if (n > limits_.maxOutput) return TextTooLong(n, limits_.maxOutput);
    for (const State* s = this; s; s = s->parent_) {
      if (s->limits_.maxSteps - s->steps_ < static_cast<int64_t>(n / 16)) return TooManySteps(s->limits_.maxSteps);
      if (s->budget_) TARQO_RETURN_IF_ERROR(s->budget_->Room(n));
    }
    return {};
  }

  std::string Run(const Tree* tree, const Value& data) {
    PushVar({"$", data});
    Push(ListFrame(tree->root, data));
    Loop();
    return std::move(out_);
  }

 private:
  // ---- Frames of the walk ----
  struct Frame {
    enum class Type : uint8_t { List, PopVars, Range, Return };
    Type type = Type::List;
    const Node* node = nullptr;
    size_t index = 0;  // next node of a list; next element of a range
    Value dot;
    size_t mark = 0;        // variables to keep when the frame ends
    size_t innerMark = 0;   // range: variables to keep after each iteration
    Value collection;       // range: what is iterated
    Map::const_iterator it;  // range over a map
    int64_t count = 0;      // range over an integer
    bool started = false;
    // Return: the caller's template.
    std::string_view savedName;
    size_t savedBase = 0;
  };

  static Frame ListFrame(const Node* list, const Value& dot) {
    Frame f;
    f.node = list;
    f.dot = dot;
    return f;
  }
  static Frame MarkFrame(Frame::Type type, size_t mark) {
    Frame f;
    f.type = type;
    f.mark = mark;
    return f;
  }

  void Loop() {
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      switch (f.type) {
        case Frame::Type::List: {
          const auto* list = static_cast<const ListNode*>(f.node);
          if (f.index == list->nodes.size()) {
            frames_.pop_back();
            break;
          }
          const Node* n = list->nodes[f.index++];
          Value dot = f.dot;  // f may move when frames are pushed
          Walk(dot, n);
          break;
        }
        case Frame::Type::PopVars:
          vars_.resize(f.mark);
          frames_.pop_back();
          break;
        case Frame::Type::Range: NextIteration(); break;
        case Frame::Type::Return:
          vars_.resize(f.mark);
          varBase_ = f.savedBase;
          tmplName_ = f.savedName;
          depth_--;
          frames_.pop_back();
          break;
      }
    }
  }

  void Walk(const Value& dot, const Node* node) {
    At(node);
    Step();
    switch (node->type) {
      case NodeType::Action: {
        const auto* a = static_cast<const ActionNode*>(node);
        // Variables declared here persist until the enclosing end; a
        // declaration prints nothing.
        Value val = EvalPipeline(dot, a->pipe);
        if (a->pipe->decl.empty()) PrintValue(node, val);
        break;
      }
      case NodeType::Break: case NodeType::Continue: LeaveIteration(node->type == NodeType::Break); break;
      case NodeType::Comment: break;
      case NodeType::If: case NodeType::With: {
        const auto* b = static_cast<const BranchNode*>(node);
        size_t mark = vars_.size();
        Value val = EvalPipeline(dot, b->pipe);
        Push(MarkFrame(Frame::Type::PopVars, mark));
        if (Truth(val)) {
          Push(ListFrame(b->list, node->type == NodeType::With ? val : dot));
        } else if (b->elseList) {
          Push(ListFrame(b->elseList, dot));
        }
        break;
      }
      case NodeType::List: Push(ListFrame(node, dot)); break;
      case NodeType::Range: StartRange(dot, static_cast<const BranchNode*>(node)); break;
      case NodeType::Template: CallTemplate(dot, static_cast<const TemplateNode*>(node)); break;
      case NodeType::Text: Write(static_cast<const TextNode*>(node)->text); break;
      default: Errorf(tarqo::Sprintf("unknown node: %s", node->String()));
    }
  }

  void StartRange(const Value& dot, const BranchNode* r) {
    size_t mark = vars_.size();
    Value val = EvalPipeline(dot, r->pipe);
    Frame f = MarkFrame(Frame::Type::Range, mark);
    f.node = r;
    f.dot = dot;
    f.innerMark = vars_.size();
    f.collection = val;
    switch (val.kind()) {
      case Value::Kind::List: f.count = static_cast<int64_t>(val.AsList().size()); break;
      case Value::Kind::Map:
        f.it = val.AsMap().begin();
        f.count = static_cast<int64_t>(val.AsMap().size());
        break;
      case Value::Kind::Int: case Value::Kind::Uint8:
        if (r->pipe->decl.size() > 1) {
          Errorf(tarqo::Sprintf("can't use %v to iterate over more than one variable", val));
        }
        f.count = std::max<int64_t>(val.AsInt(), 0);
        break;
      case Value::Kind::Missing: break;  // a nil map and the like: no iterations, not an error
      default: Errorf(tarqo::Sprintf("range can't iterate over %v", val));
    }
    Push(std::move(f));
  }

  // Runs the next iteration of the range on top, or ends it.
  void NextIteration() {
    Frame& f = frames_.back();
    const auto* r = static_cast<const BranchNode*>(f.node);
    vars_.resize(f.innerMark);
    if (static_cast<int64_t>(f.index) >= f.count) {
      size_t mark = f.mark;
      Value dot = f.dot;
      bool ran = f.started;
      frames_.pop_back();
      if (!ran && r->elseList) {
        // The else list still sees the range's variables.
        Push(MarkFrame(Frame::Type::PopVars, mark));
        Push(ListFrame(r->elseList, dot));
      } else {
        vars_.resize(mark);
      }
      return;
    }
    f.started = true;
    Step();
    Value index, elem;
    switch (f.collection.kind()) {
      case Value::Kind::List:
        index = Value::Int(static_cast<int64_t>(f.index));
        elem = f.collection.AsList()[f.index];
        break;
      case Value::Kind::Map:
        index = Value::Text(f.it->first);
        elem = f.it->second;
        ++f.it;
        break;
      default:
        // Integers give their values as elements, of the integer's own type.
        elem = f.collection.kind() == Value::Kind::Uint8 ? Value::Uint8(static_cast<uint8_t>(f.index))
               : f.collection.IsInt64()                  ? Value::Int64(static_cast<int64_t>(f.index))
                                                         : Value::Int(static_cast<int64_t>(f.index));
        break;
    }
    f.index++;
    const auto& decl = r->pipe->decl;
    if (!decl.empty()) {
      if (r->pipe->isAssign) {
        SetVar(decl[0]->ident[0], decl.size() > 1 ? index : elem);
      } else {
        vars_[vars_.size() - 1].value = elem;
      }
    }
    if (decl.size() > 1) {
      if (r->pipe->isAssign) {
        SetVar(decl[1]->ident[0], elem);
      } else {
        vars_[vars_.size() - 2].value = index;
      }
    }
    Push(ListFrame(r->list, elem));
  }

  // break and continue: drop the frames inside the innermost range.
  void LeaveIteration(bool isBreak) {
    while (!frames_.empty() && frames_.back().type != Frame::Type::Range) {
      if (frames_.back().type == Frame::Type::Return) Errorf("break or continue outside range");
      frames_.pop_back();
    }
    if (frames_.empty()) Errorf("break or continue outside range");
    if (isBreak) {
      Frame& f = frames_.back();
      f.index = static_cast<size_t>(f.count);
      f.started = true;  // no else list after a break
    }
  }

  void CallTemplate(const Value& dot, const TemplateNode* t) {
    At(t);
    auto it = common_.trees.find(t->name);
    if (it == common_.trees.end()) Errorf(tarqo::Sprintf("template %q not defined", t->name));
    if (depth_ >= limits_.maxTemplateDepth) {
      Errorf(tarqo::Sprintf("exceeded maximum template depth (%v)", limits_.maxTemplateDepth));
    }
    // Variables declared by the pipeline persist in the caller.
    Value newDot = EvalPipeline(dot, t->pipe);
    Frame ret = MarkFrame(Frame::Type::Return, vars_.size());
    ret.savedBase = varBase_;
    ret.savedName = tmplName_;
    Push(std::move(ret));
    depth_++;
    tmplName_ = it->first;
    // No dynamic scoping: the callee sees only its own "$".
    varBase_ = vars_.size();
    PushVar({"$", newDot});
    Push(ListFrame(it->second->root, newDot));
  }

  // ---- Errors and bounds ----
  void At(const Node* n) { node_ = n; }

  [[noreturn]] void Errorf(const std::string& msg, tarqo::Error cause = {}) {
    std::string text;
    if (!node_) {
      text = tarqo::Sprintf("template: %s: %s", tmplName_, msg);
    } else {
      text = tarqo::Sprintf("template: %s: executing %q at <%s>: %s", node_->tree->Location(node_), tmplName_,
                            node_->String(), msg);
    }
    throw ExecError{cause ? tarqo::Error::Wrap(std::move(text), std::move(cause)) : tarqo::Error::New(std::move(text))};
  }

  void Step(int64_t n = 1) {
    for (State* s = this; s; s = s->parent_) {
      s->steps_ += n;
      if (s->steps_ > s->limits_.maxSteps) Errorf(TooManySteps(s->limits_.maxSteps).Message());
      if (s->budget_)
        if (tarqo::Error err = s->budget_->ChargeSteps(n)) Errorf(err.Message());
    }
  }

  static tarqo::Error TooManySteps(int64_t max) {
    return tarqo::Error::New(tarqo::Sprintf("exceeded maximum number of execution steps (%d)", max));
  }

  // A caller's function is charged as the built-ins are, a step for every
  // 16 bytes of the texts it is given (before it runs) and of the text it
  // gives back, which may not exceed the output bound.
  void ChargeArgs(std::span<const Value> args) {
    uint64_t n = 0;
    for (const Value& v : args) n += v.AsText().size();
    Step(static_cast<int64_t>(n / 16));
  }
  tarqo::Result<Value> ChargeResult(tarqo::Result<Value> r) {
    if (!r.ok()) return r;
    const size_t n = r->AsText().size();
    if (n > limits_.maxOutput) return TextTooLong(n, limits_.maxOutput);
    Step(static_cast<int64_t>(n / 16));
    return r;
  }

  // The frames and variables live at once are bounded in memory: blocks
  // nested around a recursive {{template}} add kilobytes a call, which would
  // reach gigabytes long before the depth bound.
  void Push(Frame f) {
    frames_.push_back(std::move(f));
    CheckStack();
  }
  void PushVar(Var v) {
    vars_.push_back(std::move(v));
    CheckStack();
  }
  void CheckStack() {
    if (frames_.size() * sizeof(Frame) + vars_.size() * sizeof(Var) > limits_.maxStack) {
      Errorf(tarqo::Sprintf("exceeded maximum template stack size (%d bytes)", limits_.maxStack));
    }
  }

  void Write(std::string_view s) {
    if (out_.size() + s.size() > limits_.maxOutput) {
      Errorf(tarqo::Sprintf("output exceeds %d bytes", limits_.maxOutput));
    }
    if (budget_)
      if (tarqo::Error err = budget_->ChargeOutput(s.size())) Errorf(err.Message());
    out_ += s;
  }

  // ---- Variables ----
  const Value& VarValue(std::string_view name) {
    for (size_t i = vars_.size(); i-- > varBase_;) {
      if (vars_[i].name == name) return vars_[i].value;
    }
    Errorf(tarqo::Sprintf("undefined variable: %s", name));
  }

  void SetVar(std::string_view name, const Value& v) {
    for (size_t i = vars_.size(); i-- > varBase_;) {
      if (vars_[i].name == name) {
        vars_[i].value = v;
        return;
      }
    }
    Errorf(tarqo::Sprintf("undefined variable: %s", name));
  }

  // ---- Printing ----
  void PrintValue(const Node* n, const Value& v) {
    At(n);
    switch (v.kind()) {
      case Value::Kind::Missing: Write("<no value>"); return;
      case Value::Kind::Text: case Value::Kind::Number: Write(v.AsText()); return;
      case Value::Kind::Func: Errorf(tarqo::Sprintf("can't print %s of type %s", n->String(), v.TypeName()));
      case Value::Kind::Int: {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.AsInt());
        Write(std::string_view(buf, end - buf));
        return;
      }
      default: Write(v.String()); return;
    }
  }

  // ---- Evaluation ----
  Value EvalPipeline(const Value& dot, const PipeNode* pipe) {
    if (!pipe) return Value();
    At(pipe);
    Value value;
    bool first = true;
    for (const CommandNode* cmd : pipe->cmds) {
      Value prev = std::move(value);
      value = EvalCommand(dot, cmd, first ? nullptr : &prev);
      first = false;
      // A nil taken out of a map or list is no value once a command is done.
      if (value.kind() == Value::Kind::Null) value = Value();
    }
    for (const VariableNode* v : pipe->decl) {
      if (pipe->isAssign) {
        SetVar(v->ident[0], value);
      } else {
        PushVar({v->ident[0], value});
      }
    }
    return value;
  }

  void NotAFunction(std::span<Node* const> args, const Value* final) {
    if (args.size() > 1 || final) Errorf(tarqo::Sprintf("can't give argument to non-function %s", args[0]->String()));
  }

  Value EvalCommand(const Value& dot, const CommandNode* cmd, const Value* final) {
    const Node* first = cmd->args[0];
    std::span<Node* const> args(cmd->args);
    switch (first->type) {
      case NodeType::Field: return EvalFieldNode(dot, static_cast<const FieldNode*>(first), args, final);
      case NodeType::Chain: return EvalChainNode(dot, static_cast<const ChainNode*>(first), args, final);
      case NodeType::Identifier: return EvalFunction(dot, static_cast<const IdentifierNode*>(first), cmd, args, final);
      case NodeType::Pipe:
        // A parenthesized pipeline: its arguments are inside it.
        NotAFunction(args, final);
        return EvalPipeline(dot, static_cast<const PipeNode*>(first));
      case NodeType::Variable:
        return EvalVariableNode(dot, static_cast<const VariableNode*>(first), args, final);
      default: break;
    }
    At(first);
    NotAFunction(args, final);
    switch (first->type) {
      case NodeType::Bool: return Value::Bool(static_cast<const BoolNode*>(first)->value);
      case NodeType::Dot: return dot;
      case NodeType::Nil: Errorf("nil is not a command");
      case NodeType::Number: return IdealConstant(static_cast<const NumberNode*>(first));
      case NodeType::String: return static_cast<const StringNode*>(first)->value;
      default: break;
    }
    Errorf(tarqo::Sprintf("can't evaluate command %q", first->String()));
  }

  // A number literal without a context: an int, or a float64 when written as one.
  Value IdealConstant(const NumberNode* n) {
    At(n);
    if (n->isFloat && !IsHexInt(n->text) && !(n->text.size() > 0 && n->text[0] == '\'') &&
        n->text.find_first_of(".eEpP") != std::string_view::npos) {
      return Value::Float(n->f);
    }
    if (n->isInt) return Value::Int(n->i);
    if (n->isUint) Errorf(tarqo::Sprintf("%s overflows int", n->text));
    return Value();
  }

  Value EvalFieldNode(const Value& dot, const FieldNode* field, std::span<Node* const> args, const Value* final) {
    At(field);
    return EvalFieldChain(dot, dot, field, field->ident, args, final);
  }

  Value EvalChainNode(const Value& dot, const ChainNode* chain, std::span<Node* const> args, const Value* final) {
    At(chain);
    if (chain->node->type == NodeType::Nil) {
      Errorf(tarqo::Sprintf("indirection through explicit nil in %s", chain->String()));
    }
    Value pipe = EvalArg(dot, Want::None, chain->node);
    return EvalFieldChain(dot, pipe, chain, chain->field, args, final);
  }

  Value EvalVariableNode(const Value& dot, const VariableNode* v, std::span<Node* const> args, const Value* final) {
    At(v);
    Value value = VarValue(v->ident[0]);  // a copy: evaluating arguments may declare variables
    if (v->ident.size() == 1) {
      NotAFunction(args, final);
      return value;
    }
    return EvalFieldChain(dot, value, v, std::span<const std::string>(v->ident).subspan(1), args, final);
  }

  Value EvalFieldChain(const Value& dot, const Value& receiver, const Node* node, std::span<const std::string> ident,
                       std::span<Node* const> args, const Value* final) {
    size_t n = ident.size();
    if (n == 1) return EvalField(dot, ident[0], node, args, final, receiver);
    Value r = EvalField(dot, ident[0], node, {}, nullptr, receiver);
    for (size_t i = 1; i + 1 < n; i++) r = EvalField(dot, ident[i], node, {}, nullptr, r);
    return EvalField(dot, ident[n - 1], node, args, final, r);
  }

  Value EvalFunction(const Value& dot, const IdentifierNode* node, const Node* cmd, std::span<Node* const> args,
                     const Value* final) {
    At(node);
    Callable c;
    // The caller's functions take precedence over the built-ins, and are never special.
    if (auto it = common_.funcs.find(node->ident); it != common_.funcs.end()) {
      c.func = &it->second;
      c.params = it->second.params.data();
      c.count = it->second.params.size();
      c.variadic = it->second.variadic;
    } else if (const BuiltinSig* b = FindBuiltin(node->ident)) {
      c.builtin = b->id;
      c.wants = b->params.data();
      c.count = b->params.size();
      c.variadic = b->variadic;
    } else {
      Errorf(tarqo::Sprintf("%q is not a defined function", node->ident));
    }
    return EvalCall(dot, c, cmd, node->ident, args, final);
  }

  // .Field or .Field arg1 arg2 on receiver; final is the value piped in, if any.
  Value EvalField(const Value& dot, std::string_view fieldName, const Node* node, std::span<Node* const> args,
                  const Value* final, const Value& receiver) {
    if (receiver.IsMissing()) return Value();
    if (receiver.kind() == Value::Kind::Null) {
      // A method of a nil interface cannot be called; missing keys do not apply.
      Errorf(tarqo::Sprintf("nil pointer evaluating interface {}.%s", fieldName));
    }
    if (const Method* m = FindMethod(receiver.kind(), fieldName)) {
      Callable c;
      c.method = m;
      c.wants = m->params.data();
      c.count = m->params.size();
      c.receiver = receiver;
      return EvalCall(dot, c, node, fieldName, args, final);
    }
    bool hasArgs = args.size() > 1 || final;
    if (receiver.kind() == Value::Kind::Map) {
      if (hasArgs) Errorf(tarqo::Sprintf("%s is not a method but has arguments", fieldName));
      const Value* v = receiver.Find(fieldName);
      return v ? *v : Value();
    }
    Errorf(tarqo::Sprintf("can't evaluate field %s in type %s", fieldName, receiver.TypeName()));
  }

  Value EvalCall(const Value& dot, const Callable& fn, const Node* node, std::string_view name,
                 std::span<Node* const> args, const Value* final) {
    if (!args.empty()) args = args.subspan(1);  // the first is the function's own node
    size_t numIn = args.size() + (final ? 1 : 0);
    size_t numFixed = args.size();
    if (fn.variadic) {
      numFixed = fn.count - 1;
      if (numIn < numFixed) {
        Errorf(tarqo::Sprintf("wrong number of args for %s: want at least %d got %d", name, fn.count - 1, args.size()));
      }
    } else if (numIn != fn.count) {
      Errorf(tarqo::Sprintf("wrong number of args for %s: want %d got %d", name, fn.count, numIn));
    }
    Step();

    // "and" and "or" stop at the first operand that decides.
    if (fn.builtin == Builtin::And || fn.builtin == Builtin::Or) {
      Value v;
      for (const Node* arg : args) {
        v = EvalArg(dot, Want::Reflect, arg);
        if (Truth(v) == (fn.builtin == Builtin::Or)) return v;
      }
      if (final) v = *final;
      return v;
    }

    std::vector<Value> argv(numIn);
    size_t i = 0;
    for (; i < numFixed && i < args.size(); i++) argv[i] = EvalArg(dot, fn.At(i), args[i]);
    if (fn.variadic) {
      for (; i < args.size(); i++) argv[i] = EvalArg(dot, fn.At(fn.count - 1), args[i]);
    }
    if (final) {
      Want t = fn.At(fn.count - 1);
      if (fn.variadic && numIn - 1 < numFixed) t = fn.At(numIn - 1);
      argv[i] = ValidateType(*final, t);
    }

    if (fn.func) ChargeArgs(argv);
    tarqo::Result<Value> result = Value();
    try {
      if (fn.func) {
        result = ChargeResult(fn.func->fn(argv));
      } else if (fn.method) {
        result = fn.method->fn(fn.receiver, argv);
      } else if (fn.builtin == Builtin::Call) {
        result = CallValue(args.empty() ? final->String() : args[0]->String(), argv);
      } else {
        BuiltinContext ctx{limits_.maxOutput, [this](int64_t n) { Step(n); }};
        result = CallBuiltin(fn.builtin, argv, ctx);
      }
    } catch (const ExecError&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;  // the program's guard reports it as lack of memory
    } catch (const std::exception& e) {
      result = tarqo::Error::New(e.what());
    }
    if (!result.ok()) {
      At(node);
      Errorf(tarqo::Sprintf("error calling %s: %s", name, result.error().Message()), result.error());
    }
    // A Go function cannot return "no value": a nil result is a nil interface.
    if (result->IsMissing() && (fn.func || fn.method)) return Value::Null();
    return std::move(result).value();
  }

  // Go's "call" built-in: calls a function value with the arguments.
  tarqo::Result<Value> CallValue(const std::string& calleeName, std::span<const Value> argv) {
    Value fnv = argv[0];
    if (fnv.IsNil()) return tarqo::Error::New("call of nil");
    if (fnv.kind() != Value::Kind::Func) {
      return tarqo::Error::New(tarqo::Sprintf("non-function %s of type %s", calleeName, fnv.TypeName()));
    }
    const Func& f = fnv.AsFunc();
    std::span<const Value> args = argv.subspan(1);
    size_t numIn = f.params.size();
    if (f.variadic) {
      if (args.size() + 1 < numIn) {
        return tarqo::Error::New(
            tarqo::Sprintf("wrong number of args for %s: got %d want at least %d", calleeName, args.size(), numIn - 1));
      }
    } else if (args.size() != numIn) {
      return tarqo::Error::New(
          tarqo::Sprintf("wrong number of args for %s: got %d want %d", calleeName, args.size(), numIn));
    }
    std::vector<Value> prepared(args.size());
    for (size_t i = 0; i < args.size(); i++) {
      Param p = f.variadic && i >= numIn - 1 ? f.params.back() : f.params[i];
      auto v = PrepareArg(args[i].kind() == Value::Kind::Null ? Value() : args[i], static_cast<Want>(p));
      if (!v.ok()) return tarqo::Errorf("arg %d: %w", static_cast<int>(i), v.error());
      prepared[i] = std::move(v).value();
    }
    Step();
    ChargeArgs(prepared);
    auto r = ChargeResult(f.fn(prepared));
    if (r.ok() && r->IsMissing()) return Value::Null();
    return r;
  }

  Value EvalArg(const Value& dot, Want want, const Node* n) {
    At(n);
    switch (n->type) {
      case NodeType::Dot: return ValidateType(dot, want);
      case NodeType::Nil:
        if (want == Want::Reflect) return Value();
        if (want == Want::Any) return Value::Null();
        Errorf(tarqo::Sprintf("cannot assign nil to %s", WantName(want)));
      case NodeType::Field: {
        Node* self = const_cast<Node*>(n);  // Go passes the field as its own one-element argument list
        return ValidateType(EvalFieldNode(dot, static_cast<const FieldNode*>(n), std::span<Node* const>(&self, 1), nullptr),
                            want);
      }
      case NodeType::Variable:
        return ValidateType(EvalVariableNode(dot, static_cast<const VariableNode*>(n), {}, nullptr), want);
      case NodeType::Pipe: return ValidateType(EvalPipeline(dot, static_cast<const PipeNode*>(n)), want);
      case NodeType::Identifier: {
        const auto* id = static_cast<const IdentifierNode*>(n);
        return ValidateType(EvalFunction(dot, id, id, {}, nullptr), want);
      }
      case NodeType::Chain: return ValidateType(EvalChainNode(dot, static_cast<const ChainNode*>(n), {}, nullptr), want);
      default: break;
    }
    switch (want) {
      case Want::Bool:
        if (n->type == NodeType::Bool) return Value::Bool(static_cast<const BoolNode*>(n)->value);
        Errorf(tarqo::Sprintf("expected bool; found %s", n->String()));
      case Want::Float:
        if (n->type == NodeType::Number && static_cast<const NumberNode*>(n)->isFloat) {
          return Value::Float(static_cast<const NumberNode*>(n)->f);
        }
        Errorf(tarqo::Sprintf("expected float; found %s", n->String()));
      case Want::Int: case Want::Int64:
        if (n->type == NodeType::Number && static_cast<const NumberNode*>(n)->isInt) {
          int64_t i = static_cast<const NumberNode*>(n)->i;
          return want == Want::Int ? Value::Int(i) : Value::Int64(i);
        }
        Errorf(tarqo::Sprintf("expected integer; found %s", n->String()));
      case Want::Text:
        if (n->type == NodeType::String) return static_cast<const StringNode*>(n)->value;
        Errorf(tarqo::Sprintf("expected string; found %s", n->String()));
      case Want::Any: case Want::Reflect: return EvalEmptyInterface(n);
      case Want::None: break;
    }
    Errorf(tarqo::Sprintf("can't handle %s for arg of type %s", n->String(), WantName(want)));
  }

  // A literal passed where any value is accepted.
  Value EvalEmptyInterface(const Node* n) {
    At(n);
    switch (n->type) {
      case NodeType::Bool: return Value::Bool(static_cast<const BoolNode*>(n)->value);
      case NodeType::Number: return IdealConstant(static_cast<const NumberNode*>(n));
      case NodeType::String: return static_cast<const StringNode*>(n)->value;
      default: break;
    }
    Errorf(tarqo::Sprintf("can't handle assignment of %s to empty interface argument", n->String()));
  }

  // Checks that a computed value fits the parameter, as Go's argument checks do.
  Value ValidateType(const Value& value, Want want) {
    if (value.IsMissing()) {
      switch (want) {
        case Want::None: case Want::Reflect: return value;
        case Want::Any: return Value::Null();
        default: Errorf(tarqo::Sprintf("invalid value; expected %s", WantName(want)));
      }
    }
    if (want == Want::None || want == Want::Reflect || want == Want::Any || Fits(value, want)) return value;
    Errorf(tarqo::Sprintf("wrong type for value; expected %s; got %s", WantName(want),
                          value.kind() == Value::Kind::Null ? std::string_view("interface {}") : value.TypeName()));
  }

  const Common& common_;
  const Limits& limits_;
  std::string_view tmplName_;
  const Node* node_ = nullptr;
  std::vector<Var> vars_;
  size_t varBase_ = 0;
  std::vector<Frame> frames_;
  std::string out_;
  int depth_ = 0;
  int64_t steps_ = 0;
  State* parent_;
  Budget* budget_;
};

// The execution running on this thread, for the functions it calls.
thread_local State* tRunning = nullptr;

}  // namespace

tarqo::Error TextTooLong(uint64_t n, uint64_t max) {
  return tarqo::Error::New(tarqo::Sprintf("text of %d bytes exceeds %d bytes", n, max));
}

tarqo::Result<std::string> Execute(const Common& common, const std::string& name, const Value& data,
                                   Budget* budget) {
  auto it = common.trees.find(name);
  const Tree* tree = it == common.trees.end() ? nullptr : it->second.get();
  if (!tree || !tree->root) {
    return tarqo::Error::New(tarqo::Sprintf("template: %s: %q is an incomplete or empty template", name, name));
  }
  State s(common, it->first, tRunning, budget);
  struct Running {
    State* outer;
    explicit Running(State* s) : outer(tRunning) { tRunning = s; }
    ~Running() { tRunning = outer; }
  } running(&s);
  try {
    return s.Run(tree, data);
  } catch (const ExecError& e) {
    return e.err;
  }
}

}  // namespace tmpl::detail

namespace tmpl {

namespace {
tarqo::Error Spent(uint64_t max, const char* unit) {
  return tarqo::Error::New(tarqo::Sprintf("templates together exceeded their budget of %d %s", max, unit));
}
constexpr const char* kSteps = "execution steps";
constexpr const char* kOutput = "bytes of output";
}  // namespace

tarqo::Error Budget::ChargeSteps(int64_t n) {
  if (steps_.fetch_add(n, std::memory_order_relaxed) + n <= maxSteps_) return {};
  return Spent(static_cast<uint64_t>(maxSteps_), kSteps);
}

tarqo::Error Budget::ChargeOutput(uint64_t n) {
  if (output_.fetch_add(n, std::memory_order_relaxed) + n <= maxOutput_) return {};
  return Spent(maxOutput_, kOutput);
}

tarqo::Error Budget::Room(uint64_t n) const {
  if (maxSteps_ - steps_.load(std::memory_order_relaxed) < static_cast<int64_t>(n / 16))
    return Spent(static_cast<uint64_t>(maxSteps_), kSteps);
  if (maxOutput_ - std::min(maxOutput_, output_.load(std::memory_order_relaxed)) < n) return Spent(maxOutput_, kOutput);
  return {};
}

tarqo::Error CheckTextSize(uint64_t bytes) {
  if (detail::tRunning) return detail::tRunning->Room(bytes);
  const size_t max = Limits().maxOutput;
  if (bytes > max) return detail::TextTooLong(bytes, max);
  return {};
}

}  // namespace tmpl
