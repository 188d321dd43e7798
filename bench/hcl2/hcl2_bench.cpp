// Conversion speed of HCL to JSON on the Terraform fixtures of the converter,
// plain and simplified, and on a large generated file.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "hcl/hcl.h"

namespace {

// Joins the four files in the listed order. The newline added after each one keeps its last line
// apart from the next file's first, even when a file ends without one.
std::string Fixtures() {
  std::string all;
  for (const char* name : {"main.tf", "variables.tf", "templates.tf", "expressions.tf"}) {
    std::ifstream in(std::string(TARQO_SOURCE_DIR) + "/platform/hcl/testdata/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str() + "\n";  // the files define different names, so they join into one
  }
  return all;
}

// Each block carries its index in its label, so web0, web1 and so on do not collide. The
// expressions stay HCL text here: for i = 3 the condition reads 3 % 2 == 0, left for the converter
// to handle.
std::string Generated(int resources) {
  std::string s;
  for (int i = 0; i < resources; i++) {
    std::string n = std::to_string(i);
    s += "resource \"aws_instance\" \"web" + n + "\" {\n"
         "  ami           = data.aws_ami.ubuntu.id\n"
         "  instance_type = " + n + " % 2 == 0 ? \"t3.small\" : \"t3.medium\"\n"
         "  count         = 2 * 3\n"
         "  tags = {\n    Name = \"web-${var.env}-" + n + "\"\n    Index = " + n + "\n  }\n"
         "  dynamic \"ebs\" {\n    for_each = [for d in [10, 20, 30] : d * 1024]\n"
         "    content {\n      size = ebs.value\n    }\n  }\n"
         "  user_data = <<-EOF\n    #!/bin/sh\n    echo ${var.msg} " + n + "\n  EOF\n}\n";
  }
  return s;
}

void BM_Fixtures(benchmark::State& state) {
  const std::string src = Fixtures();
  // Arg(0) sets the option to false and Arg(1) to true, so both runs share one source text.
  hcl::Options o{state.range(0) != 0};
  for (auto _ : state) {
    auto r = hcl::ConvertToJSON(src, "", o);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Throughput counts HCL bytes read, not JSON bytes produced.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Fixtures)->Arg(0)->Arg(1);

void BM_Generated(benchmark::State& state) {
  // Built before the loop, so generating the text is not timed.
  const std::string src = Generated(int(state.range(0)));
  hcl::Options o{true};
  for (auto _ : state) {
    auto r = hcl::ConvertToJSON(src, "", o);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Generated)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
