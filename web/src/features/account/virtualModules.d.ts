// Address of the WeChat login page, written by the build (see vite.config.ts).
declare module "virtual:wechat-login-page" {
  const url: string;
  export default url;
}
