#include "handler.h"

#include <pthread.h>

typedef struct {
  UMockdevIoctlBase parent_instance;
  /* Held while a call is forwarded, so detach can wait for it. A pthread mutex, not a GMutex,
   * so that ThreadSanitizer sees it. */
  pthread_mutex_t lock;
  const QelChipCalls* calls;
  void* chip;
  /* umockdev says nothing when a client closes the node: its clients are looked at every few
   * milliseconds on the testbed's thread, and the closed ones reported. */
  GPtrArray* clients;
  GSource* sweep;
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

static gboolean qel_chip_handler_sweep(gpointer data) {
  QelChipHandler* self = (QelChipHandler*)data;
  pthread_mutex_lock(&self->lock);
  for (guint i = self->clients->len; i > 0; --i) {
    UMockdevIoctlClient* client = g_ptr_array_index(self->clients, i - 1);
    if (umockdev_ioctl_client_get_connected(client)) continue;
    if (self->calls != NULL) self->calls->vanished(self->chip, client);
    g_ptr_array_remove_index_fast(self->clients, i - 1);
  }
  pthread_mutex_unlock(&self->lock);
  return G_SOURCE_CONTINUE;
}

static void qel_chip_handler_connected(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
  QelChipHandler* self = (QelChipHandler*)base;
  pthread_mutex_lock(&self->lock);
  if (self->sweep == NULL && self->calls != NULL) {
    /* Called on the testbed's thread, with its context the thread's default. */
    self->sweep = g_timeout_source_new(10);
    /* The source keeps the handler alive while a sweep may still be running. */
    g_source_set_callback(self->sweep, qel_chip_handler_sweep, g_object_ref(self), g_object_unref);
    g_source_attach(self->sweep, g_main_context_get_thread_default());
  }
  g_ptr_array_add(self->clients, g_object_ref(client));
  if (self->calls != NULL) self->calls->connected(self->chip, client);
  pthread_mutex_unlock(&self->lock);
}

static void qel_chip_handler_finalize(GObject* object) {
  QelChipHandler* self = (QelChipHandler*)object;
  g_ptr_array_unref(self->clients);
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
  self->clients = g_ptr_array_new_with_free_func(g_object_unref);
  self->sweep = NULL;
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
  if (self->sweep != NULL) {
    g_source_destroy(self->sweep);
    g_source_unref(self->sweep);
    self->sweep = NULL;
  }
  pthread_mutex_unlock(&self->lock);
}
