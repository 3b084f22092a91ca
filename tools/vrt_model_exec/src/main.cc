// vrt_model_exec: prints model information, runs inferences and measures
// performance of compiled models.
#include "entry.h"

int main(int argc, char** argv) { return vrt_tool::RunTool(argc, argv); }
