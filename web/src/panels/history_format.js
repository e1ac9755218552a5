// Month and day of a history row, the zh-CN numeric form ("12月15日"),
// written out so it does not depend on the engine's locale data.
export function formatHistoryDate(ms) {
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return "";
  return `${date.getMonth() + 1}月${date.getDate()}日`;
}
