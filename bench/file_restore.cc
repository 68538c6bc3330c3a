// Makes a file equal to another again by rewriting only what differs.
//
//   file_restore ORIGINAL COPY
//
// Compares the two in 1 MiB pieces, writes the pieces of ORIGINAL that
// differ into COPY, cuts COPY to the length of ORIGINAL and syncs it. After
// a merge into a copy of a large archive this writes a few hundred
// megabytes instead of the whole archive, which keeps the disk traffic of
// repeated benchmark runs down. Prints the bytes rewritten.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: file_restore ORIGINAL COPY\n");
    return 2;
  }
  const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  const int out = ::open(argv[2], O_RDWR | O_CLOEXEC);
  if (in < 0 || out < 0) {
    std::perror("file_restore");
    return 1;
  }
  const off_t size = ::lseek(in, 0, SEEK_END);
  constexpr size_t kPiece = size_t{1} << 20;
  std::vector<char> a(kPiece);
  std::vector<char> b(kPiece);
  long long rewritten = 0;
  for (off_t pos = 0; pos < size; pos += static_cast<off_t>(kPiece)) {
    const ssize_t n = ::pread(in, a.data(), kPiece, pos);
    if (n <= 0) {
      std::perror("file_restore: read");
      return 1;
    }
    const ssize_t m = ::pread(out, b.data(), static_cast<size_t>(n), pos);
    if (m == n && std::memcmp(a.data(), b.data(), static_cast<size_t>(n)) == 0) continue;
    if (::pwrite(out, a.data(), static_cast<size_t>(n), pos) != n) {
      std::perror("file_restore: write");
      return 1;
    }
    rewritten += n;
  }
  if (::ftruncate(out, size) != 0 || ::fdatasync(out) != 0) {
    std::perror("file_restore");
    return 1;
  }
  ::close(in);
  ::close(out);
  std::printf("file_restore: %lld bytes rewritten\n", rewritten);
  return 0;
}
