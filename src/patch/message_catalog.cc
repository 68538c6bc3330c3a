#include "patch/message_catalog.h"

#include <cstdlib>
#include <string_view>

namespace tessaril::patch {

namespace {

constexpr int kLanguageCount = static_cast<int>(UiLanguage::kIndonesian) + 1;

// One row per message id, one column per language in the order of
// UiLanguage. Null marks a table without that text. The English texts are
// the launcher's own wording, kept byte for byte (spelling and spacing
// included), since scripts and players know them in that form. Every
// translation keeps the printf conversions of the English text in the same
// order, because callers pass these texts as formats. No text may exceed
// 255 bytes: the engine would cut it.
struct MessageRow {
  int id;
  const char* text[kLanguageCount];
};

// clang-format off
constexpr MessageRow kMessages[] = {
    {6,
     {
         /* ko    */ "확인",
         /* en_US */ "O K",
         /* en_PH */ "O K",
         /* ja    */ "OK",
         /* zh_TW */ "確定",
         /* zh_CN */ "确定",
         /* pt_BR */ "OK",
         /* ru    */ "ОК",
         /* th    */ "ตกลง",
         /* id    */ "OK",
     }},
    {7,
     {
         /* ko    */ "TS 알림",
         /* en_US */ "TS Notice",
         /* en_PH */ "TS Notice",
         /* ja    */ "TS お知らせ",
         /* zh_TW */ "TS 公告",
         /* zh_CN */ "TS 公告",
         /* pt_BR */ "Aviso do TS",
         /* ru    */ "Уведомление TS",
         /* th    */ "ประกาศ TS",
         /* id    */ "Pemberitahuan TS",
     }},
    {8,
     {
         /* ko    */ "Data.dpk 파일을 찾을 수 없습니다. TS Client를 다시 설치해 주십시오.",
         /* en_US */ "Can't find Data.dpk file. Please reinstall TS Client.",
         /* en_PH */ "Can't find Data.dpk file. Please reinstall TS Client.",
         /* ja    */ "Data.dpk ファイルが見つかりません。TS Client を再インストールしてください。",
         /* zh_TW */ "找不到 Data.dpk 檔案。請重新安裝 TS Client。",
         /* zh_CN */ "找不到 Data.dpk 文件。请重新安装 TS Client。",
         /* pt_BR */ "Arquivo Data.dpk não encontrado. Reinstale o TS Client.",
         /* ru    */ "Файл Data.dpk не найден. Переустановите TS Client.",
         /* th    */ "ไม่พบไฟล์ Data.dpk กรุณาติดตั้ง TS Client ใหม่",
         /* id    */ "File Data.dpk tidak ditemukan. Silakan instal ulang TS Client.",
     }},
    {9,
     {
         /* ko    */ "Data.dpk 파일이 손상되었습니다. TS Client를 다시 설치해 주십시오.",
         /* en_US */ "Data.dpk is broken. Please reinstall TS Client.",
         /* en_PH */ "Data.dpk is broken. Please reinstall TS Client.",
         /* ja    */ "Data.dpk ファイルが破損しています。TS Client を再インストールしてください。",
         /* zh_TW */ "Data.dpk 檔案已損毀。請重新安裝 TS Client。",
         /* zh_CN */ "Data.dpk 文件已损坏。请重新安装 TS Client。",
         /* pt_BR */ "O arquivo Data.dpk está corrompido. Reinstale o TS Client.",
         /* ru    */ "Файл Data.dpk повреждён. Переустановите TS Client.",
         /* th    */ "ไฟล์ Data.dpk เสียหาย กรุณาติดตั้ง TS Client ใหม่",
         /* id    */ "File Data.dpk rusak. Silakan instal ulang TS Client.",
     }},
    {10,
     {
         /* ko    */ "리소스 파일을 재구성하는 중입니다....",
         /* en_US */ "Repacking resource files....",
         /* en_PH */ "Repacking resource files....",
         /* ja    */ "リソースファイルを再構成しています....",
         /* zh_TW */ "正在重新整理資源檔案....",
         /* zh_CN */ "正在重新整理资源文件....",
         /* pt_BR */ "Reorganizando os arquivos de recursos....",
         /* ru    */ "Перепаковка файлов ресурсов....",
         /* th    */ "กำลังจัดระเบียบไฟล์ทรัพยากรใหม่....",
         /* id    */ "Mengemas ulang file sumber daya....",
     }},
    {11,
     {
         /* ko    */ "현재 서버 점검 중입니다.",
         /* en_US */ "Checking server now.",
         /* en_PH */ "Checking server now.",
         /* ja    */ nullptr,
         /* zh_TW */ nullptr,
         /* zh_CN */ nullptr,
         /* pt_BR */ "O servidor está em manutenção no momento.",
         /* ru    */ "Сервер сейчас на техническом обслуживании.",
         /* th    */ "ขณะนี้เซิร์ฟเวอร์อยู่ระหว่างการตรวจสอบ",
         /* id    */ "Server sedang dalam pemeriksaan.",
     }},
    {12,
     {
         /* ko    */ "남은 시간",
         /* en_US */ "Remaining Time",
         /* en_PH */ "Remaining Time",
         /* ja    */ "残り時間",
         /* zh_TW */ "剩餘時間",
         /* zh_CN */ "剩余时间",
         /* pt_BR */ "Tempo restante",
         /* ru    */ "Осталось времени",
         /* th    */ "เวลาที่เหลือ",
         /* id    */ "Sisa Waktu",
     }},
    {13,
     {
         /* ko    */ "전송 속도",
         /* en_US */ "Transmission Speed",
         /* en_PH */ "Transmission Speed",
         /* ja    */ "転送速度",
         /* zh_TW */ "傳輸速度",
         /* zh_CN */ "传输速度",
         /* pt_BR */ "Velocidade de transmissão",
         /* ru    */ "Скорость передачи",
         /* th    */ "ความเร็วในการส่งข้อมูล",
         /* id    */ "Kecepatan Transfer",
     }},
    {14,
     {
         /* ko    */ "취소",
         /* en_US */ "Cancel",
         /* en_PH */ "Cancel",
         /* ja    */ "キャンセル",
         /* zh_TW */ "取消",
         /* zh_CN */ "取消",
         /* pt_BR */ "Cancelar",
         /* ru    */ "Отмена",
         /* th    */ "ยกเลิก",
         /* id    */ "Batal",
     }},
    {15,
     {
         /* ko    */ "패치 서버에 연결하는 중입니다. 잠시만 기다려 주십시오.",
         /* en_US */ "Attempt to connect patch server. Please wait.",
         /* en_PH */ "Attempt to connect patch server. Please wait.",
         /* ja    */ "パッチサーバーに接続しています。しばらくお待ちください。",
         /* zh_TW */ "正在連線至更新伺服器，請稍候。",
         /* zh_CN */ "正在连接更新服务器，请稍候。",
         /* pt_BR */ "Conectando ao servidor de atualização. Aguarde.",
         /* ru    */ "Подключение к серверу обновлений. Пожалуйста, подождите.",
         /* th    */ "กำลังเชื่อมต่อเซิร์ฟเวอร์แพตช์ กรุณารอสักครู่",
         /* id    */ "Menghubungkan ke server patch. Mohon tunggu.",
     }},
    {16,
     {
         /* ko    */ "파일 서버에 연결하는 중입니다. 잠시만 기다려 주십시오.",
         /* en_US */ "Attempt to connect file server. Please wait.",
         /* en_PH */ "Attempt to connect file server. Please wait.",
         /* ja    */ "ファイルサーバーに接続しています。しばらくお待ちください。",
         /* zh_TW */ "正在連線至檔案伺服器，請稍候。",
         /* zh_CN */ "正在连接文件服务器，请稍候。",
         /* pt_BR */ "Conectando ao servidor de arquivos. Aguarde.",
         /* ru    */ "Подключение к файловому серверу. Пожалуйста, подождите.",
         /* th    */ "กำลังเชื่อมต่อเซิร์ฟเวอร์ไฟล์ กรุณารอสักครู่",
         /* id    */ "Menghubungkan ke server file. Mohon tunggu.",
     }},
    {17,
     {
         /* ko    */ "패치 서버에 연결하지 못했습니다.",
         /* en_US */ "Failed to connect to patch server.",
         /* en_PH */ "Failed to connect to patch server.",
         /* ja    */ "パッチサーバーに接続できませんでした。",
         /* zh_TW */ "無法連線至更新伺服器。",
         /* zh_CN */ "无法连接更新服务器。",
         /* pt_BR */ "Falha ao conectar ao servidor de atualização.",
         /* ru    */ "Не удалось подключиться к серверу обновлений.",
         /* th    */ "เชื่อมต่อเซิร์ฟเวอร์แพตช์ไม่สำเร็จ",
         /* id    */ "Gagal terhubung ke server patch.",
     }},
    {18,
     {
         /* ko    */ "오류",
         /* en_US */ "Error",
         /* en_PH */ "Error",
         /* ja    */ "エラー",
         /* zh_TW */ "錯誤",
         /* zh_CN */ "错误",
         /* pt_BR */ "Erro",
         /* ru    */ "Ошибка",
         /* th    */ "ข้อผิดพลาด",
         /* id    */ "Kesalahan",
     }},
    {19,
     {
         /* ko    */ "파일 서버에 연결하지 못했습니다.",
         /* en_US */ "Failed to connect to file server.",
         /* en_PH */ "Failed to connect to file server.",
         /* ja    */ "ファイルサーバーに接続できませんでした。",
         /* zh_TW */ "無法連線至檔案伺服器。",
         /* zh_CN */ "无法连接文件服务器。",
         /* pt_BR */ "Falha ao conectar ao servidor de arquivos.",
         /* ru    */ "Не удалось подключиться к файловому серверу.",
         /* th    */ "เชื่อมต่อเซิร์ฟเวอร์ไฟล์ไม่สำเร็จ",
         /* id    */ "Gagal terhubung ke server file.",
     }},
    {20,
     {
         /* ko    */ "파일 다운로드가 완료되었습니다.",
         /* en_US */ "File download completed.",
         /* en_PH */ "File download completed.",
         /* ja    */ "ファイルのダウンロードが完了しました。",
         /* zh_TW */ "檔案下載完成。",
         /* zh_CN */ "文件下载完成。",
         /* pt_BR */ "Download dos arquivos concluído.",
         /* ru    */ "Загрузка файлов завершена.",
         /* th    */ "ดาวน์โหลดไฟล์เสร็จสมบูรณ์",
         /* id    */ "Unduhan file selesai.",
     }},
    {21,
     {
         /* ko    */ "패치가 완료되었습니다.",
         /* en_US */ "Patch process completed.",
         /* en_PH */ "Patch process completed.",
         /* ja    */ "パッチ処理が完了しました。",
         /* zh_TW */ "更新完成。",
         /* zh_CN */ "更新完成。",
         /* pt_BR */ "Atualização concluída.",
         /* ru    */ "Обновление завершено.",
         /* th    */ "การแพตช์เสร็จสมบูรณ์",
         /* id    */ "Proses patch selesai.",
     }},
    {22,
     {
         /* ko    */ "게임 시작",
         /* en_US */ "Start Game",
         /* en_PH */ "Start Game",
         /* ja    */ "ゲームスタート",
         /* zh_TW */ "開始遊戲",
         /* zh_CN */ "开始游戏",
         /* pt_BR */ "Iniciar jogo",
         /* ru    */ "Начать игру",
         /* th    */ "เริ่มเกม",
         /* id    */ "Mulai Game",
     }},
    {23,
     {
         /* ko    */ "%s 파일을 받는 중입니다.",
         /* en_US */ "Getting %s file.",
         /* en_PH */ "Getting %s file.",
         /* ja    */ "%s ファイルを取得しています。",
         /* zh_TW */ "正在取得 %s 檔案。",
         /* zh_CN */ "正在获取 %s 文件。",
         /* pt_BR */ "Obtendo o arquivo %s.",
         /* ru    */ "Получение файла %s.",
         /* th    */ "กำลังรับไฟล์ %s",
         /* id    */ "Mengambil file %s.",
     }},
    {24,
     {
         /* ko    */ "%s 파일을 받지 못했습니다.",
         /* en_US */ "Failed to get %s file.",
         /* en_PH */ "Failed to get %s file.",
         /* ja    */ "%s ファイルを取得できませんでした。",
         /* zh_TW */ "無法取得 %s 檔案。",
         /* zh_CN */ "无法获取 %s 文件。",
         /* pt_BR */ "Falha ao obter o arquivo %s.",
         /* ru    */ "Не удалось получить файл %s.",
         /* th    */ "รับไฟล์ %s ไม่สำเร็จ",
         /* id    */ "Gagal mengambil file %s.",
     }},
    {25,
     {
         /* ko    */ "%s 파일의 압축을 풀지 못했습니다.",
         /* en_US */ "Failed to unpack %s file.",
         /* en_PH */ "Failed to unpack %s file.",
         /* ja    */ "%s ファイルを展開できませんでした。",
         /* zh_TW */ "無法解壓縮 %s 檔案。",
         /* zh_CN */ "无法解压 %s 文件。",
         /* pt_BR */ "Falha ao descompactar o arquivo %s.",
         /* ru    */ "Не удалось распаковать файл %s.",
         /* th    */ "แตกไฟล์ %s ไม่สำเร็จ",
         /* id    */ "Gagal mengekstrak file %s.",
     }},
    {26,
     {
         /* ko    */ "%s 파일의 압축을 푸는 중입니다.",
         /* en_US */ "Unpacking %s file.",
         /* en_PH */ "Unpacking %s file.",
         /* ja    */ "%s ファイルを展開しています。",
         /* zh_TW */ "正在解壓縮 %s 檔案。",
         /* zh_CN */ "正在解压 %s 文件。",
         /* pt_BR */ "Descompactando o arquivo %s.",
         /* ru    */ "Распаковка файла %s.",
         /* th    */ "กำลังแตกไฟล์ %s",
         /* id    */ "Mengekstrak file %s.",
     }},
    {27,
     {
         /* ko    */ "묶음 파일 %s의 압축을 푸는 중입니다.",
         /* en_US */ "Unpacking bundled file %s.",
         /* en_PH */ "Unpacking bundled file %s.",
         /* ja    */ "同梱ファイル %s を展開しています。",
         /* zh_TW */ "正在解壓縮封裝檔案 %s。",
         /* zh_CN */ "正在解压捆绑文件 %s。",
         /* pt_BR */ "Descompactando o arquivo agrupado %s.",
         /* ru    */ "Распаковка вложенного файла %s.",
         /* th    */ "กำลังแตกไฟล์ที่รวมมา %s",
         /* id    */ "Mengekstrak file gabungan %s.",
     }},
    {28,
     {
         /* ko    */ "파일을 열지 못했습니다.",
         /* en_US */ "Failed to open file.",
         /* en_PH */ "Failed to open file.",
         /* ja    */ "ファイルを開けませんでした。",
         /* zh_TW */ "無法開啟檔案。",
         /* zh_CN */ "无法打开文件。",
         /* pt_BR */ "Falha ao abrir o arquivo.",
         /* ru    */ "Не удалось открыть файл.",
         /* th    */ "เปิดไฟล์ไม่สำเร็จ",
         /* id    */ "Gagal membuka file.",
     }},
    {29,
     {
         /* ko    */ "%s 폴더를 만드는 중입니다.",
         /* en_US */ "Creating %s folder.",
         /* en_PH */ "Creating %s folder.",
         /* ja    */ "%s フォルダーを作成しています。",
         /* zh_TW */ "正在建立 %s 資料夾。",
         /* zh_CN */ "正在创建 %s 文件夹。",
         /* pt_BR */ "Criando a pasta %s.",
         /* ru    */ "Создание папки %s.",
         /* th    */ "กำลังสร้างโฟลเดอร์ %s",
         /* id    */ "Membuat folder %s.",
     }},
    {30,
     {
         /* ko    */ "%s 파일을 쓰는 중입니다.",
         /* en_US */ "Writing %s file.",
         /* en_PH */ "Writing %s file.",
         /* ja    */ "%s ファイルを書き込んでいます。",
         /* zh_TW */ "正在寫入 %s 檔案。",
         /* zh_CN */ "正在写入 %s 文件。",
         /* pt_BR */ "Gravando o arquivo %s.",
         /* ru    */ "Запись файла %s.",
         /* th    */ "กำลังเขียนไฟล์ %s",
         /* id    */ "Menulis file %s.",
     }},
    {31,
     {
         /* ko    */ "파일을 쓰지 못했습니다.",
         /* en_US */ "Failed to write file.",
         /* en_PH */ "Failed to write file.",
         /* ja    */ "ファイルを書き込めませんでした。",
         /* zh_TW */ "無法寫入檔案。",
         /* zh_CN */ "无法写入文件。",
         /* pt_BR */ "Falha ao gravar o arquivo.",
         /* ru    */ "Не удалось записать файл.",
         /* th    */ "เขียนไฟล์ไม่สำเร็จ",
         /* id    */ "Gagal menulis file.",
     }},
    {32,
     {
         /* ko    */ "리소스 파일을 재구성할 저장 공간이 부족합니다.",
         /* en_US */ "Insufficient storage for repacking resource files.",
         /* en_PH */ "Insufficient storage for repacking resource files.",
         /* ja    */ "リソースファイルの再構成に必要な空き容量が足りません。",
         /* zh_TW */ "儲存空間不足，無法重新整理資源檔案。",
         /* zh_CN */ "存储空间不足，无法重新整理资源文件。",
         /* pt_BR */ "Espaço insuficiente para reorganizar os arquivos de recursos.",
         /* ru    */ "Недостаточно места для перепаковки файлов ресурсов.",
         /* th    */ "พื้นที่จัดเก็บไม่พอสำหรับจัดระเบียบไฟล์ทรัพยากรใหม่",
         /* id    */ "Ruang penyimpanan tidak cukup untuk mengemas ulang file sumber daya.",
     }},
    {33,
     {
         /* ko    */ "800MB 이상의 여유 공간이 있는지 확인해 주십시오.",
         /* en_US */ "Make sure you have more than 800MB of free spaces.",
         /* en_PH */ "Make sure you have more than 800MB of free spaces.",
         /* ja    */ "800MB 以上の空き容量があることを確認してください。",
         /* zh_TW */ "請確認有 800MB 以上的可用空間。",
         /* zh_CN */ "请确认有 800MB 以上的可用空间。",
         /* pt_BR */ "Verifique se há mais de 800MB de espaço livre.",
         /* ru    */ "Убедитесь, что свободно более 800MB.",
         /* th    */ "โปรดตรวจสอบว่ามีพื้นที่ว่างมากกว่า 800MB",
         /* id    */ "Pastikan ruang kosong Anda lebih dari 800MB.",
     }},
    // A question shown in a message box, not a format: "20%" is a literal.
    {34,
     {
         /* ko    */ "데이터 파일에 20% 이상의 빈 공간이 있습니다. 리소스 파일을 재구성하시겠습니까?",
         /* en_US */ "Over 20% of free space found in data file. Do you want to repack resouce files..?",
         /* en_PH */ "Over 20% of free space found in data file. Do you want to repack resouce files..?",
         /* ja    */ "データファイルに 20% 以上の空き領域があります。リソースファイルを再構成しますか？",
         /* zh_TW */ "資料檔案中有超過 20% 的閒置空間。要重新整理資源檔案嗎？",
         /* zh_CN */ "数据文件中有超过 20% 的闲置空间。要重新整理资源文件吗？",
         /* pt_BR */ "Mais de 20% do arquivo de dados é espaço livre. Deseja reorganizar os arquivos de recursos?",
         /* ru    */ "Более 20% файла данных не используется. Перепаковать файлы ресурсов?",
         /* th    */ "พบพื้นที่ว่างเกิน 20% ในไฟล์ข้อมูล ต้องการจัดระเบียบไฟล์ทรัพยากรใหม่หรือไม่",
         /* id    */ "Lebih dari 20% ruang kosong ditemukan di file data. Kemas ulang file sumber daya?",
     }},
    {35,
     {
         /* ko    */ "경고: 용량이 큰 패치 파일을 다운로드하려고 합니다.\n"
                     "더 빠른 설치 방법은 홈페이지의 안내를 참고해 주십시오.",
         /* en_US */ "WARNING: You are about to download a large patch file . \n"
                     "We recommend you visit our website for instructions on a faster way to install.",
         /* en_PH */ "WARNING: You are about to download a large patch file . \n"
                     "We recommend you visit our website for instructions on a faster way to install.",
         /* ja    */ "警告: 大容量のパッチファイルをダウンロードしようとしています。\n"
                     "より速いインストール方法は、ホームページの案内をご覧ください。",
         /* zh_TW */ "警告：您即將下載大型更新檔案。\n"
                     "建議您造訪我們的網站，了解更快速的安裝方式。",
         /* zh_CN */ "警告：您即将下载大型更新文件。\n"
                     "建议您访问我们的网站，了解更快速的安装方式。",
         /* pt_BR */ "AVISO: você está prestes a baixar um arquivo de atualização grande.\n"
                     "Recomendamos visitar nosso site para ver como instalar de forma mais rápida.",
         /* ru    */ "ВНИМАНИЕ: вы собираетесь загрузить большой файл обновления.\n"
                     "Более быстрый способ установки описан на нашем сайте.",
         /* th    */ "คำเตือน: กำลังจะดาวน์โหลดแพตช์ขนาดใหญ่\n"
                     "ดูวิธีติดตั้งที่เร็วกว่าได้ที่เว็บไซต์ของเรา",
         /* id    */ "PERINGATAN: Anda akan mengunduh file patch berukuran besar.\n"
                     "Kunjungi situs web kami untuk cara pemasangan yang lebih cepat.",
     }},
};
// clang-format on

constexpr int kRowCount = static_cast<int>(sizeof(kMessages) / sizeof(kMessages[0]));
static_assert(kRowCount == kLastMessageId - kFirstMessageId + 1);

// The lookup indexes rows by id, and the Philippine table is the American
// one; both are checked here so an edit of the table cannot break them.
constexpr bool RowsFollowIds() {
  for (int i = 0; i < kRowCount; ++i) {
    if (kMessages[i].id != kFirstMessageId + i) return false;
  }
  return true;
}
static_assert(RowsFollowIds(), "one row per id, in order");

constexpr bool EnglishTablesMatch() {
  constexpr int us = static_cast<int>(UiLanguage::kEnglishUS);
  constexpr int ph = static_cast<int>(UiLanguage::kEnglishPH);
  for (const MessageRow& row : kMessages) {
    if (row.text[us] == nullptr || row.text[ph] == nullptr) return false;
    if (std::string_view(row.text[us]) != std::string_view(row.text[ph])) return false;
  }
  return true;
}
static_assert(EnglishTablesMatch(), "both English tables are the same");

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Traditional script for "zh_TW", "zh_HK", "zh_MO" and any "Hant" subtag;
// an explicit "Hans" subtag wins over the territory ("zh_Hans_HK").
UiLanguage ChineseOf(std::string_view subtags) {
  bool traditional_territory = false;
  while (!subtags.empty()) {
    size_t end = subtags.find_first_of("_-");
    std::string_view tag = subtags.substr(0, end);
    if (EqualsNoCase(tag, "Hant")) return UiLanguage::kChineseTraditional;
    if (EqualsNoCase(tag, "Hans")) return UiLanguage::kChineseSimplified;
    if (EqualsNoCase(tag, "TW") || EqualsNoCase(tag, "HK") || EqualsNoCase(tag, "MO")) {
      traditional_territory = true;
    }
    subtags = end == std::string_view::npos ? std::string_view() : subtags.substr(end + 1);
  }
  return traditional_territory ? UiLanguage::kChineseTraditional : UiLanguage::kChineseSimplified;
}

}  // namespace

UiLanguage LanguageOfLocale(std::string_view locale) {
  // language[_territory][.codeset][@modifier]; BCP 47 style "zh-Hant" is
  // accepted as well. The codeset and modifier choose no table.
  locale = locale.substr(0, locale.find_first_of(".@"));
  size_t sep = locale.find_first_of("_-");
  std::string_view language = locale.substr(0, sep);
  std::string_view rest = sep == std::string_view::npos ? std::string_view() : locale.substr(sep + 1);

  if (EqualsNoCase(language, "ko")) return UiLanguage::kKorean;
  if (EqualsNoCase(language, "en")) {
    std::string_view territory = rest.substr(0, rest.find_first_of("_-"));
    return EqualsNoCase(territory, "PH") ? UiLanguage::kEnglishPH : UiLanguage::kEnglishUS;
  }
  if (EqualsNoCase(language, "ja")) return UiLanguage::kJapanese;
  if (EqualsNoCase(language, "zh")) return ChineseOf(rest);
  if (EqualsNoCase(language, "pt")) return UiLanguage::kPortugueseBR;
  if (EqualsNoCase(language, "ru")) return UiLanguage::kRussian;
  if (EqualsNoCase(language, "th")) return UiLanguage::kThai;
  // "in" is the withdrawn ISO 639 code some older systems still report.
  if (EqualsNoCase(language, "id") || EqualsNoCase(language, "in")) return UiLanguage::kIndonesian;
  return UiLanguage::kEnglishUS;  // "C", "POSIX", empty and languages without a table
}

UiLanguage CurrentUiLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return LanguageOfLocale(value);
  }
  return UiLanguage::kEnglishUS;
}

const char* ResourceString(UiLanguage language, int id) {
  int column = static_cast<int>(language);
  if (id < kFirstMessageId || id > kLastMessageId || column < 0 || column >= kLanguageCount) return nullptr;
  return kMessages[id - kFirstMessageId].text[column];
}

}  // namespace tessaril::patch
