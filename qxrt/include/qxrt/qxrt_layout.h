/* Part of the qxrt interface; see qxrt/qxrt.h. */
#ifndef QXRT_QXRT_LAYOUT_H_
#define QXRT_QXRT_LAYOUT_H_

#endif /* QXRT_QXRT_LAYOUT_H_ */
