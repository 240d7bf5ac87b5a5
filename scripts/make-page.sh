#!/usr/bin/env bash
# Writes a benchmark page: SIZE bytes (a plain count, or with a K or M suffix for KiB or MiB)
# of HTML-like text of the kind the checked pages hold (tags in both letter cases, links,
# images, tables, code page 932 Japanese text, LF line ends) and holding none of the
# inspection's 36 patterns, even after ASCII case folding, so that a scan must read it to the
# end and the check ends with exit status 0.
#   scripts/make-page.sh SIZE FILE
# The text is a block of about 1 MiB, made deterministically and repeated; the block starts
# with a tag and ends with a line end and no pattern holds a line end, so no pattern can span
# two copies, and checking the block checks the whole page.
set -euo pipefail

[[ $# -eq 2 ]] || { echo "usage: $0 SIZE FILE" >&2; exit 2; }
case $1 in
  *K) size=$((${1%K} * 1024)) ;;
  *M) size=$((${1%M} * 1024 * 1024)) ;;
  *) size=$1 ;;
esac
file=$2
here=$(dirname "$0")
block=$(mktemp)
patterns=$(mktemp)
trap 'rm -f "$block" "$patterns"' EXIT

# Japanese lines, converted once to code page 932 as the pages of the tool's users are.
japanese=$(iconv -f UTF-8 -t CP932 <<'EOF'
今日は良い天気でした。
東京都の新しい写真を載せました。
ご意見・ご感想はこちらまで。
会社概要とアクセス
トップページへ戻る
日記を更新しました。
EOF
)

LC_ALL=C awk -v japanese="$japanese" -v target=$((1024 * 1024)) '
BEGIN {
  srand(20031);
  nj = split(japanese, jp, "\n");
  nw = split("page home about contact company profile gallery diary update link index " \
             "photo travel Tokyo Osaka music book review cafe garden weather spring summer " \
             "autumn winter the and with this that is of to in on at by we you site thanks " \
             "visit again new old next back top small large color image table data Sunday " \
             "Monday NEWS Guide Shop ITEM price yen Map", w, " ");
  print "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">";
  print "<HTML lang=\"ja\"><HEAD><META charset=\"Shift_JIS\"><TITLE>" jp[1] "</TITLE></HEAD>";
  print "<BODY bgcolor=\"#FFFFFF\" text=\"#333333\">";
  bytes = 0;
  while (bytes < target) {
    kind = int(rand() * 8);
    n = int(rand() * 9000);
    if (kind == 0) line = "<div class=\"box\"><p>" words(8) "</p></div>";
    else if (kind == 1) line = "<A HREF=\"http://www.example.co.jp/diary/" n ".html\">" words(3) "</A><BR>";
    else if (kind == 2) line = "<img src=\"img/photo" n ".jpg\" width=\"120\" height=\"90\" alt=\"" words(2) "\">";
    else if (kind == 3) line = "<TABLE BORDER=1><TR><TD>" words(2) "</TD><TD align=right>" n " yen</TD></TR></TABLE>";
    else if (kind == 4) line = "<font color=\"#336699\" size=\"2\">" jp[1 + int(rand() * nj)] "</font>";
    else if (kind == 5) line = "<li><b>" words(4) "</b> " jp[1 + int(rand() * nj)] "</li>";
    else if (kind == 6) line = "<p>" words(12) "<br>" jp[1 + int(rand() * nj)] "</p>";
    else line = "<span style=\"color:red\">" words(5) "</span><hr>";
    print line;
    bytes += length(line) + 1;
  }
}
function words(k,    s, i) {
  s = w[1 + int(rand() * nw)];
  for (i = 1; i < k; i++) s = s " " w[1 + int(rand() * nw)];
  return s;
}' >"$block"

# The patterns as the inspection holds them, read from its source so the two never drift.
"$here/inspection-patterns.sh" >"$patterns"
if LC_ALL=C grep -F -i -n -o -f "$patterns" "$block" | head -3 | grep .; then
  echo "$0: the generated text holds a pattern (above); change the vocabulary" >&2
  exit 1
fi

: >"$file"
while (($(stat -c %s "$file") < size)); do cat "$block" >>"$file"; done
truncate -s "$size" "$file"
