// Time phrases in a query (Chinese and English) turned into a local-time range:
// from the start of the first day (00:00:00.000) to the end of the last
// (23:59:59.999). The first rule that matches wins. Callers bound the text.

export interface TimeRange {
  from: string;
  to: string;
  label: string;
}

const CN_DIGITS: Record<string, number> = { 〇: 0, 零: 0, 一: 1, 二: 2, 两: 2, 三: 3, 四: 4, 五: 5, 六: 6, 七: 7, 八: 8, 九: 9 };

// "3", "十", "十五", "二十", "二十三", "两"; null when it is not a number.
export function parseCount(text: string): number | null {
  if (/^\d{1,4}$/.test(text)) return Number(text);
  if (text === '') return null;
  const ten = text.indexOf('十');
  if (ten < 0) return text.length === 1 && text in CN_DIGITS ? CN_DIGITS[text] : null;
  const before = text.slice(0, ten);
  const after = text.slice(ten + 1);
  const tens = before === '' ? 1 : before.length === 1 && before in CN_DIGITS ? CN_DIGITS[before] : null;
  const ones = after === '' ? 0 : after.length === 1 && after in CN_DIGITS ? CN_DIGITS[after] : null;
  return tens === null || ones === null ? null : tens * 10 + ones;
}

const startOfDay = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate(), 0, 0, 0, 0);
const endOfDay = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate(), 23, 59, 59, 999);
const daysBack = (now: Date, n: number) => new Date(now.getFullYear(), now.getMonth(), now.getDate() - n);
const monthsBack = (now: Date, n: number) => new Date(now.getFullYear(), now.getMonth() - n, now.getDate());
const range = (from: Date, to: Date, label: string): TimeRange => ({ from: startOfDay(from).toISOString(), to: endOfDay(to).toISOString(), label });
const monthStart = (y: number, m: number) => new Date(y, m - 1, 1);
const monthEnd = (y: number, m: number) => new Date(y, m, 0);
const clampMonth = (m: number) => Math.min(12, Math.max(1, m));

const NUM = '(\\d{1,4}|[〇零一二两三四五六七八九十]{1,3})';
const RELATIVE_CN = new RegExp(`(?:近|最近|过去)${NUM}\\s*(天|日|周|个周|星期|个星期|礼拜|个礼拜|个月|月|年)`);
const RELATIVE_EN = /\b(?:last|past)\s+(\d{1,4})\s+(day|days|week|weeks|month|months|year|years)\b/i;
const DATE_SPAN = /(\d{4})-(\d{1,2})-(\d{1,2})\s*(?:到|至|~|-|－|—)\s*(\d{4})-(\d{1,2})-(\d{1,2})/;
const MONTH_SPAN_FULL = /(\d{4})年(\d{1,2})月\s*(?:到|至|~|-|－|—)\s*(\d{4})年(\d{1,2})月/;
const MONTH_SPAN_SHORT = /(\d{4})年(\d{1,2})月\s*(?:到|至|~|-|－|—)\s*(\d{1,2})月/;
const YEAR_MONTH = /(\d{4})年(\d{1,2})月/;
const MONTHS_THIS_YEAR = /(\d{1,2})月\s*(?:到|至|~|-|－|—)\s*(\d{1,2})月/;
const YEAR_ONLY = /(\d{4})年(?!\d{1,2}月)/;

function relative(now: Date, n: number, unit: 'day' | 'week' | 'month' | 'year', label: string): TimeRange | null {
  if (n < 1) return null;
  const today = now;
  if (unit === 'day') return range(daysBack(now, n - 1), today, label);
  if (unit === 'week') return range(daysBack(now, n * 7 - 1), today, label);
  if (unit === 'month') return range(monthsBack(now, n), today, label);
  return range(new Date(now.getFullYear() - n, now.getMonth(), now.getDate()), today, label);
}

const CN_UNIT: Record<string, 'day' | 'week' | 'month' | 'year'> = {
  天: 'day', 日: 'day', 周: 'week', 个周: 'week', 星期: 'week', 个星期: 'week', 礼拜: 'week', 个礼拜: 'week', 个月: 'month', 月: 'month', 年: 'year',
};

export function parseTimeRange(text: string, now: Date): TimeRange | null {
  if (text.includes('半年')) return range(monthsBack(now, 6), now, '半年');
  for (const w of ['半个月', '半月']) if (text.includes(w)) return range(daysBack(now, 14), now, w);

  let m = RELATIVE_CN.exec(text);
  if (m) {
    const n = parseCount(m[1]);
    if (n !== null) {
      const r = relative(now, n, CN_UNIT[m[2]], m[0]);
      if (r) return r;
    }
  }
  m = RELATIVE_EN.exec(text);
  if (m) {
    const unit = m[2].toLowerCase().replace(/s$/, '') as 'day' | 'week' | 'month' | 'year';
    const r = relative(now, Number(m[1]), unit, m[0]);
    if (r) return r;
  }

  m = DATE_SPAN.exec(text);
  if (m) {
    const from = new Date(+m[1], +m[2] - 1, +m[3]);
    const to = new Date(+m[4], +m[5] - 1, +m[6]);
    if (from.getTime() <= to.getTime()) return range(from, to, m[0]);
  }

  m = MONTH_SPAN_FULL.exec(text);
  if (m) return range(monthStart(+m[1], clampMonth(+m[2])), monthEnd(+m[3], clampMonth(+m[4])), m[0]);
  m = MONTH_SPAN_SHORT.exec(text);
  if (m) return range(monthStart(+m[1], clampMonth(+m[2])), monthEnd(+m[1], clampMonth(+m[3])), m[0]);
  m = YEAR_MONTH.exec(text);
  if (m) return range(monthStart(+m[1], clampMonth(+m[2])), monthEnd(+m[1], clampMonth(+m[2])), m[0]);

  const lower = text.toLowerCase();
  const y = now.getFullYear();
  const mo = now.getMonth() + 1;
  if (text.includes('今天') || /\btoday\b/.test(lower)) return range(now, now, '今天');
  if (text.includes('昨天') || /\byesterday\b/.test(lower)) return range(daysBack(now, 1), daysBack(now, 1), '昨天');
  if (text.includes('上个月') || text.includes('上月') || /\blast month\b/.test(lower)) {
    const d = new Date(y, mo - 2, 1);
    return range(d, monthEnd(d.getFullYear(), d.getMonth() + 1), '上个月');
  }
  if (['这个月', '这月', '本月'].some((w) => text.includes(w)) || /\bthis month\b/.test(lower)) return range(monthStart(y, mo), monthEnd(y, mo), '本月');
  if (text.includes('去年') || /\blast year\b/.test(lower)) return range(new Date(y - 1, 0, 1), new Date(y - 1, 11, 31), '去年');
  if (text.includes('今年') || /\bthis year\b/.test(lower)) return range(new Date(y, 0, 1), new Date(y, 11, 31), '今年');
  m = MONTHS_THIS_YEAR.exec(text);
  if (m) return range(monthStart(y, clampMonth(+m[1])), monthEnd(y, clampMonth(+m[2])), m[0]);
  m = YEAR_ONLY.exec(text);
  if (m) return range(new Date(+m[1], 0, 1), new Date(+m[1], 11, 31), m[0]);
  return null;
}
