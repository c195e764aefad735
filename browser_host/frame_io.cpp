/*
 * Maps Asio error codes to the bridge's errors and marks descriptors close-on-exec.
 */
#include "browser_host/frame_io.hpp"

#include <fcntl.h>

#include <boost/asio/error.hpp>

#include "browser_host/asio_util.hpp"

namespace bridge {

IoError from_asio(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::eof) return early_eof();
    // Tested before the categories: a cancelled operation carries a system error number and would
    // otherwise surface as its errno text.
    if (ec == boost::asio::error::operation_aborted) return timed_out();
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return os_error(ec.value());
    return IoError{ErrorKind::os, ec.message(), 0};
}

void set_cloexec(int fd) {
    if (fd < 0) return;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace bridge
