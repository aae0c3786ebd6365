/*
 * Probes each matching libusb device by opening and closing it, and returns true as soon as one
 * open is refused for lack of access.
 */
#include "UsbAccess.h"

#include <libusb.h>

#include "Quillomat-C.h"

bool UsbAccessDenied() {
  libusb_context* context = Quillomat_libusb_context();
  if (context == nullptr) return false;
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context, &list);
  bool denied = false;
  for (ssize_t i = 0; i < count && !denied; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) continue;
    if (descriptor.idVendor != 0x24FF || (descriptor.idProduct & 0x8000) != 0) continue;
    libusb_device_handle* handle = nullptr;
    int rc = libusb_open(list[i], &handle);
    if (rc == LIBUSB_SUCCESS) libusb_close(handle);
    // Any other open error leaves the flag false, and the scan goes on to the next device.
    denied = rc == LIBUSB_ERROR_ACCESS;
  }
  if (list != nullptr) libusb_free_device_list(list, 1);
  return denied;
}
