// Markup of the registry page. Inserted once as the inner HTML of a div that becomes the first child of body.
// Element ids and texts are fixed: the page program, the stylesheet and the browser tests rely on them.
// The top bar and the archive warning share one sticky strip, so the warning stays in view wherever the operator is.
// No inline style or script anywhere: the content-security-policy allows neither.
// Browsers compile `pattern` with the RegExp v flag, where a bare "-" inside a class is a syntax error that turns the
// whole constraint off; it is escaped for that reason.

import { FPV_RULE, SERIAL_RULE } from "./field_rules";

const PHOTO_ACCEPT = "image/jpeg,image/png,image/webp";

function photoField(n: 1 | 2): string {
  return `
        <div class="field photo-field">
          <label class="field-label" for="photo-${n}">登记照片 ${n} <em class="mark">可选</em></label>
          <input id="photo-${n}" name="photo${n}" type="file" accept="${PHOTO_ACCEPT}">
        </div>`;
}

function editPhotoFieldset(n: 1 | 2): string {
  return `
        <fieldset class="edit-photo">
          <legend>照片 ${n}</legend>
          <img id="edit-preview-${n}" class="edit-preview" alt="现有照片 ${n}" hidden>
          <label class="field-label" for="edit-photo-${n}">替换照片 ${n}</label>
          <input id="edit-photo-${n}" type="file" accept="${PHOTO_ACCEPT}">
          <label class="check"><input id="edit-delete-${n}" type="checkbox"> 删除现有照片 ${n}</label>
        </fieldset>`;
}

function savedPhotoLink(n: 1 | 2): string {
  return `
            <a id="photo-${n}-link" class="saved-photo" target="_blank" rel="noopener" hidden>
              <img id="photo-${n}-preview" alt="已保存的照片 ${n}">
              <span>照片 ${n}</span>
            </a>`;
}

export const PAGE_MARKUP = `
<div id="topbar-stack" class="topbar-stack">
<header class="topbar">
  <div class="brand">
    <img class="brand-icon" src="/vantor-icon.png" alt="Vantor 图标" width="44" height="44">
    <div class="brand-text">
      <h1 class="brand-title">任务指挥 MISSION CONTROL</h1>
      <p class="brand-subtitle">Vantor · 本地备案与核验中心</p>
    </div>
  </div>
  <nav class="tab-strip" aria-label="工作区">
    <span class="tab-pill active" aria-current="page"><span class="tab-icon" aria-hidden="true">📋</span>设备备案登记</span>
    <a class="tab-pill" href="/realtime"><span class="tab-icon" aria-hidden="true">🗺️</span>实时态势工作台</a>
  </nav>
  <span class="status-badge"><span class="status-dot" aria-hidden="true"></span>本机沙盒运行</span>
</header>
<div id="archive-warning" class="archive-warning" role="alert" hidden>
  <span id="archive-warning-text"></span>
  <span id="archive-retry-message" class="archive-retry-message" hidden></span>
  <button id="retry-archive" class="warning-button" type="button">重试同步</button>
</div>
<p id="archive-synced" class="archive-synced" role="status" hidden>档案已同步。</p>
</div>
<main class="shell">
  <section class="hero">
    <h2>登记设备，生成本地二维码</h2>
    <p>为模块 SN 建立本机记录。二维码交给配套的本地版上位机扫描，校验 SN 后再由上位机完成设备操作。</p>
  </section>
  <div class="workspace">
    <section class="panel register-panel" aria-labelledby="register-title">
      <div class="panel-head">
        <span class="panel-index">01</span>
        <h2 id="register-title">新建设备登记</h2>
        <span class="panel-note">同一 SN 只保留一条记录</span>
      </div>
      <form id="register-form" class="register-form" autocomplete="off">
        <div class="field">
          <label class="field-label" for="serial-no">模块 SN <em class="mark required">必填</em></label>
          <input id="serial-no" name="serialNo" type="text" required maxlength="40" pattern="[A-Za-z0-9\\-]{6,40}"
            autocomplete="off" spellcheck="false" placeholder="1581F5FJD228400A0123" title="${SERIAL_RULE}">
          <small class="hint">请与上位机“RID 模块状态信息”里的 SN 完全一致。${SERIAL_RULE}。</small>
        </div>
        <div class="field-row">
          <div class="field">
            <label class="field-label" for="model-name">机型</label>
            <input id="model-name" name="modelName" type="text" maxlength="60" placeholder="例如 5 寸穿越机">
          </div>
          <div class="field">
            <label class="field-label" for="owner-name">登记人 / 备注</label>
            <input id="owner-name" name="ownerName" type="text" maxlength="40" placeholder="可选">
          </div>
        </div>
        <div class="field">
          <label class="field-label" for="uas-code">FPV 编号 <em class="mark">可选</em></label>
          <div class="prefixed-input">
            <span class="input-prefix" aria-hidden="true">FPV</span>
            <input id="uas-code" name="uasDigits" type="text" maxlength="8" inputmode="numeric" pattern="[0-9]{8}"
              placeholder="留空则自动生成 8 位数字" title="${FPV_RULE}">
          </div>
          <small class="hint">已有 FPV 编号可输入后 8 位数字；留空则自动生成。</small>
        </div>
        <div class="field-row">${photoField(1)}${photoField(2)}
        </div>
        <small class="hint">每张最多 5 MB，支持 JPG、PNG 和 WebP。照片保存在本机数据库；同一 SN 再次保存可补充或替换照片。</small>
        <button id="register-button" class="primary-button" type="submit">保存登记并生成二维码 <span aria-hidden="true">→</span></button>
        <p id="form-message" class="form-message" role="status"></p>
      </form>
    </section>
    <section class="panel result-panel" aria-labelledby="result-title">
      <div class="panel-head">
        <span class="panel-index">02</span>
        <h2 id="result-title">二维码与核验</h2>
        <span class="panel-note">同机使用</span>
      </div>
      <div id="empty-result" class="empty-result">
        <span class="empty-glyph" aria-hidden="true">▦</span>
        <strong>等待登记</strong>
        <p>保存后在这里生成二维码，供本地版上位机读取。</p>
      </div>
      <div id="record-result" class="record-result" hidden>
        <p id="previous-result" class="previous-result" hidden>上一条登记结果 · 本次登记未保存</p>
        <div id="qr-stage" class="qr-stage" role="img" aria-label="本地登记二维码"></div>
        <div class="record-summary">
          <p class="saved-line"><span class="saved-dot" aria-hidden="true"></span>本地记录已保存</p>
          <p id="display-uas" class="display-uas"></p>
          <dl class="record-fields">
            <div><dt>Serial No.</dt><dd id="display-sn"></dd></div>
            <div><dt>机型</dt><dd id="display-model"></dd></div>
            <div><dt>登记人</dt><dd id="display-owner"></dd></div>
          </dl>
          <div id="saved-photos" class="saved-photos" hidden>${savedPhotoLink(1)}${savedPhotoLink(2)}
          </div>
        </div>
        <div class="qr-content">
          <span class="qr-content-label">二维码内容</span>
          <code id="display-url"></code>
        </div>
        <div class="result-actions">
          <button id="download-qr" class="primary-button" type="button">下载二维码 PNG</button>
          <button id="copy-url" class="ghost-button" type="button">复制链接</button>
          <a id="open-card" class="ghost-button" target="_blank" rel="noopener">打开档案卡</a>
          <a id="download-card" class="ghost-button">下载离线档案卡</a>
        </div>
        <p class="tip">在本机同时启动登记站和本地版上位机，上传此二维码。上位机会从本地记录读取字段并比对模块 SN。</p>
      </div>
    </section>
  </div>
  <section class="panel history-panel" aria-labelledby="history-title">
    <div class="panel-head">
      <span class="panel-index">03</span>
      <h2 id="history-title">本地登记记录</h2>
    </div>
    <div class="history-toolbar">
      <div class="search-box">
        <input id="history-query" type="search" maxlength="60" aria-label="搜索登记档案"
          placeholder="搜索 SN、FPV 编号、机型、登记人">
        <span id="search-count" class="search-count"></span>
      </div>
      <label class="select-all"><input id="select-all" type="checkbox">全选 <span id="selected-count">(0)</span></label>
      <button id="select-matches" class="select-matches" type="button" aria-pressed="false" hidden></button>
      <div class="toolbar-actions">
        <button id="export-archive" class="ghost-button" type="button" disabled>导出档案包</button>
        <button id="export-excel" class="ghost-button" type="button" disabled>导出 Excel</button>
        <button id="refresh-list" class="ghost-button" type="button">刷新记录</button>
      </div>
    </div>
    <p id="selection-note" class="selection-note" role="status" hidden></p>
    <p id="history-message" class="form-message" role="status">导出档案包包含离线档案卡、照片和登记信息；Excel 导出为登记表。</p>
    <p id="history-empty" class="history-empty">暂无登记记录。</p>
    <div id="history-cards" class="history-cards"></div>
    <nav class="pager" aria-label="档案分页">
      <span id="pager-note" class="pager-note">全选仅当前页</span>
      <button id="previous-page" class="ghost-button" type="button">上一页</button>
      <span id="page-status" class="page-status"></span>
      <button id="next-page" class="ghost-button" type="button">下一页</button>
    </nav>
  </section>
</main>
<footer class="footer">127.0.0.1:8787 · 数据保存在本机</footer>
<dialog id="edit-dialog" class="edit-dialog" aria-labelledby="edit-title">
  <form id="edit-form" class="edit-form">
    <h2 id="edit-title">编辑档案</h2>
    <p id="edit-identity" class="edit-identity"></p>
    <p class="edit-help">SN 与 FPV 编号不可修改；清空机型或登记人后保存，即清除该字段。</p>
    <div class="field">
      <label class="field-label" for="edit-model">机型</label>
      <input id="edit-model" name="modelName" type="text" maxlength="60">
    </div>
    <div class="field">
      <label class="field-label" for="edit-owner">登记人 / 备注</label>
      <input id="edit-owner" name="ownerName" type="text" maxlength="40">
    </div>
    <div class="edit-photos">${editPhotoFieldset(1)}${editPhotoFieldset(2)}
    </div>
    <p id="edit-message" class="form-message" role="status"></p>
    <div class="dialog-actions">
      <button id="edit-cancel" class="ghost-button" type="button">取消</button>
      <button id="edit-save" class="primary-button" type="submit">保存修改</button>
    </div>
  </form>
</dialog>
`;
