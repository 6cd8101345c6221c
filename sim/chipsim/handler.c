#include "handler.h"

#include <pthread.h>

typedef struct {
  UMockdevIoctlBase parent_instance;
  /* Held while a call is forwarded, so detach can wait for it. A pthread mutex, not a GMutex,
   * so that ThreadSanitizer sees it. */
  pthread_mutex_t lock;
  const QelChipCalls* calls;
  void* chip;
} QelChipHandler;

typedef struct {
  UMockdevIoctlBaseClass parent_class;
} QelChipHandlerClass;

G_DEFINE_TYPE(QelChipHandler, qel_chip_handler, UMOCKDEV_TYPE_IOCTL_BASE)

static gboolean qel_chip_handler_ioctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
  QelChipHandler* self = (QelChipHandler*)base;
  gboolean taken = FALSE;
  pthread_mutex_lock(&self->lock);
  if (self->calls != NULL) taken = self->calls->ioctl(self->chip, client);
  pthread_mutex_unlock(&self->lock);
  return taken;
}

static void qel_chip_handler_notify(UMockdevIoctlClient* client, GParamSpec* pspec, gpointer data) {
  QelChipHandler* self = (QelChipHandler*)data;
  (void)pspec;
  if (umockdev_ioctl_client_get_connected(client)) return;
  pthread_mutex_lock(&self->lock);
  if (self->calls != NULL) self->calls->vanished(self->chip, client);
  pthread_mutex_unlock(&self->lock);
}

static void qel_chip_handler_connected(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
  QelChipHandler* self = (QelChipHandler*)base;
  g_signal_connect_object(client, "notify::connected", G_CALLBACK(qel_chip_handler_notify), self,
                          0);
  pthread_mutex_lock(&self->lock);
  if (self->calls != NULL) self->calls->connected(self->chip, client);
  pthread_mutex_unlock(&self->lock);
}

static void qel_chip_handler_finalize(GObject* object) {
  QelChipHandler* self = (QelChipHandler*)object;
  pthread_mutex_destroy(&self->lock);
  G_OBJECT_CLASS(qel_chip_handler_parent_class)->finalize(object);
}

static void qel_chip_handler_class_init(QelChipHandlerClass* klass) {
  UMockdevIoctlBaseClass* base = UMOCKDEV_IOCTL_BASE_CLASS(klass);
  base->handle_ioctl = qel_chip_handler_ioctl;
  base->client_connected = qel_chip_handler_connected;
  G_OBJECT_CLASS(klass)->finalize = qel_chip_handler_finalize;
}

static void qel_chip_handler_init(QelChipHandler* self) {
  pthread_mutex_init(&self->lock, NULL);
  self->calls = NULL;
  self->chip = NULL;
}

UMockdevIoctlBase* qel_chip_handler_new(const QelChipCalls* calls, void* chip) {
  QelChipHandler* self = g_object_new(qel_chip_handler_get_type(), NULL);
  self->calls = calls;
  self->chip = chip;
  return (UMockdevIoctlBase*)self;
}

void qel_chip_handler_detach(UMockdevIoctlBase* handler) {
  QelChipHandler* self = (QelChipHandler*)handler;
  pthread_mutex_lock(&self->lock);
  self->calls = NULL;
  self->chip = NULL;
  pthread_mutex_unlock(&self->lock);
}
