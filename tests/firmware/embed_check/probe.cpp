// Prints the size of each embedded item, or "missing".
#include <QFile>
#include <cstdio>

int main() {
  for (const char* path : {":/Bin/Hex", ":/Bin/Chk", ":/icons/qel-loader.ico"}) {
    QFile f(QString::fromLatin1(path));
    if (f.open(QIODevice::ReadOnly)) {
      std::printf("%s %lld\n", path, static_cast<long long>(f.size()));
    } else {
      std::printf("%s missing\n", path);
    }
  }
  return 0;
}
