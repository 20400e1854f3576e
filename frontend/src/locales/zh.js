// Chinese texts of the page. The English ones among them are the page's own
// wording and stay as they are.
export default {
  operator: {
    community: 'Ostrelle Community',
  },
  appBar: {
    poweredBy: 'Powered By {community}',
    showQr: '显示网址二维码',
    visitHome: '访问主页',
    visitCommunity: '访问社区',
    language: '语言',
  },
  identity: {
    heading: '本机ID是',
    chooseReceiver: '点击选择接收方ID',
    reconnecting: '正在重新连接服务器…',
    taken: 'ID {id} 已被另一台设备使用，本页会继续重试。',
    takeNewId: '使用新的ID',
    otherTab: '本浏览器的另一个标签页正在使用 {id}',
  },
  peers: {
    empty: '还没有其他设备',
    emptyHint: '用另一台设备扫描二维码打开本页',
    chatWith: '与 {id} 聊天',
    unread: '{count} 条未读',
  },
  connection: {
    heading: '当前连接到',
    connecting: '正在连接到',
    closed: '已断开连接',
    failed: '无法连接到',
    disconnect: '断开连接',
    retry: '重新连接',
  },
  chat: {
    newMessages: '新消息',
  },
  notice: {
    ad: '广告',
  },
  composer: {
    messageLabel: '输入信息',
    send: '发送信息',
    fileLabel: '选择文件',
    clearFile: '清除所选文件',
    sendFile: '发送文件',
    credit: '{year} — Vantri by {operator}',
  },
  qr: {
    title: '扫描二维码访问',
    loading: '加载中...',
    emptyUrl: '无法生成二维码，URL为空。',
    close: '关闭',
    otherAddresses: '其他网址',
  },
  hint: {
    welcome: 'Welcome',
    peerError: '连接断开 {error}',
    connectionLost: '连接丢失',
    connectFirst: '请先连接接收方',
    chooseFileFirst: '请先选择文件',
    rejected: 'The remote end rejected to receive the file',
    serverLost: '与服务器的连接断开，正在重新连接…',
    serverBack: '已重新连接到服务器',
    idTaken: 'ID {id} 已被另一台设备使用',
    stillConnecting: '正在连接，请稍候',
    textTooLong: '信息太长，无法发送',
  },
  file: {
    askReceive: 'Are you sure to receive {name} ? ',
  },
}
