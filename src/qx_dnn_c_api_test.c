/* Compiled as C: the public headers build in a C program (their layout
 * assertions included) and the runtime links to one. */
#include <stddef.h>

#include "qx_dnn.h"
#include "qx_dnn_ext.h"
#include "qx_sys.h"

/* Sizes and offsets as a C compiler lays the records out, for the C++ test
 * to compare. */
size_t qx_dnn_c_layout(int which) {
  switch (which) {
    case 0: return sizeof(qxSysMem);
    case 1: return sizeof(qxDNNTensorShape);
    case 2: return sizeof(qxDNNTensorProperties);
    case 3: return offsetof(qxDNNTensorProperties, alignedByteSize);
    case 4: return sizeof(qxDNNTensor);
    case 5: return offsetof(qxDNNTensor, properties);
    case 6: return sizeof(qxDNNRoi);
    case 7: return sizeof(qxDNNInferCtrlParam);
    case 8: return sizeof(qxDNNResizeCtrlParam);
    case 9: return sizeof(qxDNNResizeCtrlParam[2]);
    default: return 0;
  }
}

const char* qx_dnn_c_version(void) { return qxDNNGetVersion(); }
