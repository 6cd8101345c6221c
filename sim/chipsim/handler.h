/* The usbdevfs ioctl handler: a UMockdevIoctlBase subclass whose calls go to the chip. */
#pragma once

#include <umockdev.h>

G_BEGIN_DECLS

typedef struct {
  /* TRUE when the call was taken (completed now or later). */
  gboolean (*ioctl)(void* chip, UMockdevIoctlClient* client);
  void (*connected)(void* chip, UMockdevIoctlClient* client);
  /* The client closed the node (seen within about 10 ms). */
  void (*vanished)(void* chip, UMockdevIoctlClient* client);
} QelChipCalls;

/* A new handler that forwards every ioctl, open and close to calls(chip, ...). */
UMockdevIoctlBase* qel_chip_handler_new(const QelChipCalls* calls, void* chip);
/* No call reaches the chip after this returns; one under way is waited for. */
void qel_chip_handler_detach(UMockdevIoctlBase* handler);

G_END_DECLS
