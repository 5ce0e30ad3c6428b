"""The running module's audio device through the real libusb under umockdev: write-config sends
the configuration block in one vendor control transfer, and what a user reads when the device
stalls the request, goes away during it, never answers, is not there (only another device with
other ids) or may not be opened.

The device is data/audio_device.umockdev; its usbdevfs node answers from an ioctl script built
here. umockdev replays a script's URB only when the submitted URB matches it byte for byte (the
8-byte setup packet and the 1,024 data bytes), so a successful write proves the request and its
payload.
"""

import os
import shutil
import struct
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import umock_bed
from umock_bed import Bed, settings, world_readable_dir

NODE = "/dev/bus/usb/001/003"
OTHER_NODE = "/dev/bus/usb/001/004"
# bmRequestType 0x40 (host to device, vendor, device), bRequest 1, wValue 0, wIndex 0 and
# wLength 1024, each 16-bit field little endian.
SETUP = bytes([0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04])
# struct usbdevfs_urb: type CONTROL is 2; endpoint 0 (OUT).
URB_TYPE_CONTROL = 2
EPIPE, ENODEV, ENOENT, EAGAIN = 32, 19, 2, 11
FIX = ": permission denied; install the package's udev rules or see README, Permissions"


def control_script(node, payload, status=0):
    """An ioctl script that takes one control URB carrying SETUP + payload and completes it with
    the given status (0, or minus an errno as the kernel reports it). A record reads:
    name, ioctl result, URB type, endpoint, status, flags, buffer length, actual length (data
    stage only), error count, buffer in hex."""
    buffer = SETUP + payload
    done = len(payload) if status == 0 else 0
    return "@DEV %s (usbdevfs)\nUSBDEVFS_REAPURBNDELAY 0 %d 0 %d 0 %d %d 0 %s\n" % (
        node, URB_TYPE_CONTROL, status, len(buffer), done, buffer.hex().upper())


if umock_bed.UMockdev is not None:

    class NeverAnswers(umock_bed.UMockdev.IoctlBase):
        """A device that takes the URB and never completes it: a script cannot say that, as every
        script entry completes. Reaping finds nothing until the host gives up and discards the
        URB; then the URB comes back cancelled (status -ENOENT), as the kernel returns it."""

        SUBMITURB, DISCARDURB, REAPURB, REAPURBNDELAY = 0x8038550A, 0x0000550B, 0x4008550C, 0x4008550D
        URB_SIZE = 56  # struct usbdevfs_urb on a 64-bit host, without iso frames

        def __init__(self):
            super().__init__()
            self.flying = None
            self.discarded = None
            self.submitted = 0

        def do_handle_ioctl(self, client):
            request = client.get_request() & 0xFFFFFFFF
            arg = client.get_arg()
            if request == self.SUBMITURB:
                self.flying = arg.resolve(0, self.URB_SIZE)
                self.submitted += 1
                client.complete(0, 0)
            elif request == self.DISCARDURB:
                self.discarded, self.flying = self.flying, None
                client.complete(0, 0)
            elif request in (self.REAPURB, self.REAPURBNDELAY) and self.discarded is None:
                client.complete(-1, EAGAIN)
            elif request in (self.REAPURB, self.REAPURBNDELAY):
                self.discarded.update(4, list(struct.pack("i", -ENOENT)))  # the URB's status
                arg.resolve(0, 8).set_ptr(0, self.discarded)
                self.discarded = None
                client.complete(0, 0)
            else:
                return False
            return True


class AudioDevice(unittest.TestCase):
    def setUp(self):
        self.work = world_readable_dir("audio")
        self.ini = settings(self.work)
        self.block = subprocess.run([umock_bed.BINARY, "--settings", self.ini, "--data-dir", self.work,
                                     "config-block"], stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(len(self.block), 1024)
        self.bed = None

    def tearDown(self):
        if self.bed:
            self.bed.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def with_script(self, names, node, payload, status=0):
        self.bed = Bed(*names)
        path = os.path.join(self.work, "device.ioctl")
        with open(path, "w") as f:
            f.write(control_script(node, payload, status))
        if not self.bed.testbed.load_ioctl(node, path):
            self.skipTest("umockdev's load_ioctl refuses a usbdevfs script here")

    def write_config(self, as_nobody=False, **env):
        return self.bed.run(["--settings", self.ini, "--data-dir", self.work, "write-config"], as_nobody=as_nobody,
                            **env)

    def test_the_block_goes_out_in_one_vendor_request(self):
        self.with_script(["audio_device"], NODE, self.block)
        rc, out, err = self.write_config()
        self.assertEqual((rc, out), (0, "Flash updated!\n"), err)

    def test_a_request_with_other_bytes_is_not_what_the_device_takes(self):
        # The check above proves the payload only if the script refuses any other payload.
        other = bytearray(self.block)
        other[1023] ^= 0xFF
        self.with_script(["audio_device"], NODE, bytes(other))
        rc, out, err = self.write_config()
        self.assertEqual((rc, out), (1, "Write failed: 0 of 1024 bytes sent\n"), err)

    def test_device_faults_during_the_transfer(self):
        # The device answers the request with a status; libusb names it in its debug log.
        cases = [("stall", -EPIPE, "unsupported control request"), ("gone", -ENODEV, "device removed")]
        for name, status, logged in cases:
            with self.subTest(name):
                self.with_script(["audio_device"], NODE, self.block, status)
                rc, out, err = self.write_config(LIBUSB_DEBUG="4")
                self.assertEqual((rc, out), (1, "Write failed: 0 of 1024 bytes sent\n"), err[-2000:])
                self.assertIn(logged, err)
                self.bed.close()
                self.bed = None

    def test_a_device_that_never_answers_times_out(self):
        self.bed = Bed("audio_device")
        handler = NeverAnswers()
        if not self.bed.testbed.attach_ioctl(NODE, handler):
            self.skipTest("umockdev cannot attach an ioctl handler to %s here" % NODE)
        rc, out, err = self.write_config(LIBUSB_DEBUG="4")
        self.assertEqual((rc, out), (1, "Write failed: 0 of 1024 bytes sent\n"), err[-2000:])
        self.assertEqual(handler.submitted, 1)
        self.assertIn("detected timeout cancellation", err)

    def test_a_device_with_other_ids_is_not_taken(self):
        self.with_script(["audio_device_other_ids"], OTHER_NODE, self.block)
        rc, out, err = self.write_config()
        self.assertEqual((rc, out), (1, "Audio Device Not Found!\n"), err)

    def test_beside_a_device_with_other_ids_the_module_is_taken(self):
        self.with_script(["audio_device_other_ids", "audio_device"], NODE, self.block)
        rc, out, err = self.write_config()
        self.assertEqual((rc, out), (0, "Flash updated!\n"), err)

    def test_a_node_this_user_may_not_open(self):
        self.with_script(["audio_device"], NODE, self.block)
        self.bed.open_to_all()
        # libusb starts a udev monitor, whose socket umockdev makes in the testbed's root.
        os.chmod(self.bed.root, 0o1777)
        self.bed.chmod_node(NODE, 0o600)
        rc, out, err = self.write_config(as_nobody=True)
        self.assertEqual((rc, err), (1, "fwmanager: Could not open device " + NODE + FIX + "\n"), out)


if __name__ == "__main__":
    umock_bed.main()
