// A minimal plug-in library for the tool's plug-in loader tests. It is built
// twice, with TEST_PLUGIN_TAG "a" and "b": both export the same creator name.
extern "C" const char* tool_test_creator() { return TEST_PLUGIN_TAG; }
