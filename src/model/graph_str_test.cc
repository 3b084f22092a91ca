/*
 * These tests check Graph::Str, the JSON text of a graph, against exact strings. The text is
 * indented by two spaces, with keys in the order inputs, nodes, outputs, values. Graphs are built
 * in memory through AddNode, AddInput, AddOutput and SetValueInfo, or resolved from IR bytes that
 * ir_builder encodes and the protobuf parses. The cases cover an empty graph, duplicate node
 * names, value-info names and a node name that is not valid UTF-8.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "model/graph.h"
#include "model_builder/ir_writer.h"
#include "model_ir.pb.h"

namespace vanto {
namespace dnn {
namespace {

namespace ib = ir_builder;

std::shared_ptr<Node> MakeNode(const std::string& name, std::vector<std::string> in,
                               std::vector<std::string> out) {
  // The op type is fixed to "Op"; it does not appear in the text, which lists only a node's input
  // and output names.
  return std::make_shared<Node>(name, "Op", std::move(in), std::move(out));
}

// A default shape, since Str prints only names and never shapes.
std::shared_ptr<ShapeType> Shape() { return std::make_shared<ShapeType>(); }

TEST(GraphStr, OneNodeGraph) {
  Graph g;
  g.AddNode(MakeNode("conv1", {"x"}, {"y"}));
  g.AddInput("x", Shape());
  g.AddOutput("y", Shape());
  // A node is printed as an object keyed by its name, holding only "input" and "output" arrays.
  // Each element sits on its own line.
  EXPECT_EQ(g.Str(),
            "{\n"
            "  \"inputs\": [\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"nodes\": {\n"
            "    \"conv1\": {\n"
            "      \"input\": [\n"
            "        \"x\"\n"
            "      ],\n"
            "      \"output\": [\n"
            "        \"y\"\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  \"outputs\": [\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"values\": []\n"
            "}");
}

TEST(GraphStr, EmptyGraph) {
  // With no members, the arrays print as [] on one line, while "nodes" prints as null rather than
  // {}.
  EXPECT_EQ(Graph().Str(),
            "{\n"
            "  \"inputs\": [],\n"
            "  \"nodes\": null,\n"
            "  \"outputs\": [],\n"
            "  \"values\": []\n"
            "}");
}

// Two nodes share the name "n", and only the later Relu node remains under that key. Its empty
// output name "" is kept as an element. The non-ASCII input name is printed as raw UTF-8, not as
// an escape.
TEST(GraphStr, ResolvedNodesDropEmptyInputsAndLaterNameWins) {
  ib::Graph desc;
  desc.node = {ib::Node{{"a", "", "b"}, {"c"}, "n", "Add", {}, {}},
               ib::Node{{"d"}, {"e", ""}, "n", "Relu", {}, {}}};
  desc.input = {ib::ValueInfo::Of("ä", ib::elem::kFloat, {1})};
  VANTREL_IR::GraphProto proto;
  ASSERT_TRUE(proto.ParseFromString(ib::Encode(desc)));
  Graph g;
  // The description has no outputs, so "outputs" prints as [].
  ASSERT_EQ(g.Resolve(proto), 0);
  EXPECT_EQ(g.Str(),
            "{\n"
            "  \"inputs\": [\n"
            "    \"ä\"\n"
            "  ],\n"
            "  \"nodes\": {\n"
            "    \"n\": {\n"
            "      \"input\": [\n"
            "        \"d\"\n"
            "      ],\n"
            "      \"output\": [\n"
            "        \"e\",\n"
            "        \"\"\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  \"outputs\": [],\n"
            "  \"values\": []\n"
            "}");
}

TEST(GraphStr, ValuesAreTheValueInfoNames) {
  Graph g;
  for (const char* name : {"a", "b", "c"}) g.SetValueInfo(name, Shape());
  const std::string text = g.Str();
  const std::string prefix =
      "{\n"
      "  \"inputs\": [],\n"
      "  \"nodes\": null,\n"
      "  \"outputs\": [],\n"
      "  \"values\": [\n";
  // Only the text up to the start of the values array is compared literally, because the order of
  // the values is not fixed by this test.
  ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
  const auto doc = nlohmann::json::parse(text);
  const auto values = doc.at("values").get<std::vector<std::string>>();
  EXPECT_EQ(std::set<std::string>(values.begin(), values.end()),
            (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(values.size(), 3u);
  // Every element on its own line, four blanks deep.
  for (const auto& v : values) EXPECT_NE(text.find("\n    \"" + v + "\""), std::string::npos);
  // The text ends with the closing bracket at two spaces and then the brace, with no trailing
  // newline.
  EXPECT_EQ(text.substr(text.size() - 5), "  ]\n}");
}

TEST(GraphStr, InvalidUtf8IsReplacedNotThrown) {
  Graph g;
  // The explicit length keeps the byte 0xff, which is not valid UTF-8, as the name's last
  // character.
  g.AddNode(MakeNode(std::string("bad\xff", 4), {"x"}, {}));
  std::string text;
  EXPECT_NO_THROW(text = g.Str());
  // The bad byte comes out as the UTF-8 bytes of U+FFFD, and the rest of the name is kept.
  EXPECT_NE(text.find("\"bad\xef\xbf\xbd\": {"), std::string::npos) << text;
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
