// The page loads a language's texts when that language is chosen; the tests switch
// languages synchronously, so every dictionary is in place before a test file runs.
import { registerDictionary } from '../src/platform/i18n/core';
import { zhCN } from '../src/platform/i18n/locales/zh-CN';
import { zhTW } from '../src/platform/i18n/locales/zh-TW';
import { ja } from '../src/platform/i18n/locales/ja';
import { ko } from '../src/platform/i18n/locales/ko';

registerDictionary('zh-CN', zhCN);
registerDictionary('zh-TW', zhTW);
registerDictionary('ja', ja);
registerDictionary('ko', ko);
